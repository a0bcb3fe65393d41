// Loading the plug-in as a host process does, and watching its debug output.
#pragma once
#include <string>
#include <vector>

#include "interfaces/morax.h"

namespace torvik {

// Loads the plug-in library (process attach runs its chains, which call
// MORAX's Register). Returns false and fills `error` when it cannot load.
bool LoadPlugin(const std::string& path, std::string& error);

// The plug-in's file name next to this executable.
std::string DefaultPluginPath();

// Starts collecting the plug-in's OutputDebugStringA lines.
void StartDebugCapture();
// The lines collected so far, in order (each as sent, CR LF included).
std::vector<std::string> DebugLines();

}  // namespace torvik

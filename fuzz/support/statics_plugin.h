// Forced into every source of the fuzz build's TORVIK32 (-include): its
// globals go to the sections that fuzz::ModuleStatics puts back.
#pragma clang section bss = "fuzz_plugin_bss" data = "fuzz_plugin_data"

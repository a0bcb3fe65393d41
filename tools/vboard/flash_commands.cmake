# The board tool's flash, capsule and key subcommands (native builds: the
# signing side uses OpenSSL). `vboard` links vboard_flash_commands and adds
# them (vboard::addFlashCommands); vboard-flash is their old name.
if(NOT TORVIK_WINDOWS AND NOT TARGET vboard_numbers)
  add_library(vboard_numbers STATIC ${CMAKE_CURRENT_LIST_DIR}/numbers.cpp)
  target_include_directories(vboard_numbers PUBLIC ${PROJECT_SOURCE_DIR})
endif()
# Both reach a running board through vboard_board_access.
if(NOT TORVIK_WINDOWS AND NOT TARGET vboard_board_access)
  add_library(vboard_board_access STATIC ${CMAKE_CURRENT_LIST_DIR}/board_access.cpp)
  target_link_libraries(vboard_board_access PUBLIC kalo tools_cli console)
endif()
if(NOT TORVIK_WINDOWS AND TARGET capsule_signing AND NOT TARGET vboard_flash_commands)
  add_library(vboard_flash_commands STATIC ${CMAKE_CURRENT_LIST_DIR}/flash_commands.cpp)
  target_link_libraries(vboard_flash_commands PUBLIC kalo capsule_signing vboard_board_access vboard_numbers)
  add_executable(vboard-flash ${CMAKE_CURRENT_LIST_DIR}/flash_main.cpp)
  target_link_libraries(vboard-flash PRIVATE vboard_flash_commands cli_style)
endif()

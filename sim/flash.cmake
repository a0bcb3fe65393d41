# The board's SPI flash, CMOS and update firmware (flash, secure-flash and
# variable services, synthetic images and capsules), part of vboard_core.
# Capsule signatures are verified with OpenSSL on Linux and with the Windows
# CNG API (bcrypt) in the Windows builds of KALO.dll.
target_sources(vboard_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/devices/spi_flash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devices/cmos.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware/flash_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware/secure_flash.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware/variable_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware/image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware/flash_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firmware/capsule.cpp)
if(TORVIK_WINDOWS)
  target_sources(vboard_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/firmware/capsule_verify_cng.cpp)
  target_link_libraries(vboard_core PUBLIC bcrypt)
else()
  find_package(OpenSSL 3 REQUIRED)
  target_sources(vboard_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/firmware/capsule_verify_openssl.cpp)
  target_link_libraries(vboard_core PUBLIC OpenSSL::Crypto)
  # Key generation and signing for the board tool and the tests.
  add_library(capsule_signing STATIC ${CMAKE_CURRENT_LIST_DIR}/firmware/capsule_keys.cpp)
  set_target_properties(capsule_signing PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(capsule_signing PUBLIC interfaces OpenSSL::Crypto)
endif()

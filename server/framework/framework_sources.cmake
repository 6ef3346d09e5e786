# The framework alone, as a static library, so its tests and benchmark build without
# the rest of the server. Included by tests/ and bench/.
if(NOT TARGET orvane_framework)
  find_package(Qt5 5.14 REQUIRED COMPONENTS Core)
  find_package(Threads REQUIRED)
  file(GLOB _orvane_fw_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_LIST_DIR}/*.cpp ${CMAKE_CURRENT_LIST_DIR}/*.h)
  add_library(orvane_framework STATIC ${_orvane_fw_sources})
  set_target_properties(orvane_framework PROPERTIES AUTOMOC ON)
  target_include_directories(orvane_framework PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(orvane_framework PUBLIC Qt5::Core Threads::Threads)
  orvane_warnings(orvane_framework)
endif()

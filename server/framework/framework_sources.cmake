# The framework alone, as a static library, so its tests and benchmark build without
# the rest of the server; the server library links it too. Included by server/, tests/
# and bench/: the first include defines the target, the others find it defined.
if(NOT TARGET orvane_framework)
  find_package(Qt5 5.14 REQUIRED COMPONENTS Core)
  find_package(Threads REQUIRED)
  set(_orvane_fw_dir ${CMAKE_CURRENT_LIST_DIR})
  add_library(orvane_framework STATIC
    ${_orvane_fw_dir}/block_context.h
    ${_orvane_fw_dir}/chain_graph.cpp
    ${_orvane_fw_dir}/chain_graph.h
    ${_orvane_fw_dir}/chain_runtime.cpp
    ${_orvane_fw_dir}/chain_runtime.h
    ${_orvane_fw_dir}/log_throttle.h
    ${_orvane_fw_dir}/orvane_block.cpp
    ${_orvane_fw_dir}/orvane_block.h
    ${_orvane_fw_dir}/orvane_payload.cpp
    ${_orvane_fw_dir}/orvane_payload.h
    ${_orvane_fw_dir}/orvane_worker.cpp
    ${_orvane_fw_dir}/orvane_worker.h
    ${_orvane_fw_dir}/pin_input.cpp
    ${_orvane_fw_dir}/pin_input.h
    ${_orvane_fw_dir}/pin_output.cpp
    ${_orvane_fw_dir}/pin_output.h
    ${_orvane_fw_dir}/run_markers.h
    ${_orvane_fw_dir}/../protocol/command_table.cpp
    ${_orvane_fw_dir}/../protocol/command_table.h
    ${_orvane_fw_dir}/../protocol/request.cpp
    ${_orvane_fw_dir}/../protocol/request.h
    ${_orvane_fw_dir}/../logging.cpp
    ${_orvane_fw_dir}/../logging.h)
  set_target_properties(orvane_framework PROPERTIES AUTOMOC ON)
  target_include_directories(orvane_framework PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(orvane_framework PUBLIC Qt5::Core Threads::Threads)
  orvane_warnings(orvane_framework)
endif()

# Sources of the batched core libraries that compile alone (see UNITY_BUILD in the top-level
# file). Each, but for the bridge's banner, defines a macro, which would reach the sources after it
# in its batch, or a name at namespace scope that another source of its library also defines: in
# one batch that is a redefinition, or worse a call or reference that quietly resolves to the other
# source's definition. A new source that defines such a name belongs here too, as does one whose
# class holds a field of a type from its own anonymous namespace (in a batch that type is no longer
# the main file's, and gcc warns).
if(bridge IN_LIST PROGRAMS)
  # Not for a clash: its build-stamp definitions change with every commit, and alone only this
  # small file recompiles then (CMake keeps a source with definitions of its own out of a batch).
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/bridge/src/config/banner.cpp
    DIRECTORY ${CMAKE_SOURCE_DIR}/bridge PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
if(gateway IN_LIST PROGRAMS)
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/gateway/src/main/main.cpp
    DIRECTORY ${CMAKE_SOURCE_DIR}/gateway PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
if(hub IN_LIST PROGRAMS)
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/hub/src/client_out.cpp
    ${CMAKE_SOURCE_DIR}/hub/src/local_server.cpp
    ${CMAKE_SOURCE_DIR}/hub/src/log_mask.cpp
    ${CMAKE_SOURCE_DIR}/hub/src/ot_client.cpp
    DIRECTORY ${CMAKE_SOURCE_DIR}/hub PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
if(indicator IN_LIST PROGRAMS)
  set_source_files_properties(
    ${CMAKE_SOURCE_DIR}/indicator/src/aal_buzzer.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/aal_led.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/board_device.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/containers.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/ev_task.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/hovo_task.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/hub_message.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/main.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/scene.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/scene_table.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/silent_mode.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/startup.cpp
    ${CMAKE_SOURCE_DIR}/indicator/src/virtual_timers.cpp
    DIRECTORY ${CMAKE_SOURCE_DIR}/indicator PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()

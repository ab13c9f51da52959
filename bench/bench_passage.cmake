# The lane of the engine tests, compiled in: its simulators, devices and the GPIO stand-in.
target_sources(${name} PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/terminal/support/LaneFixture.cpp
    ${CMAKE_SOURCE_DIR}/tests/terminal/support/LaneFixture.h)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/terminal/support)
target_link_libraries(${name} PRIVATE vt_terminal vt_sim vt_board_gpio Qt5::Test)

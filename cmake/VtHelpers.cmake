# Warnings for our own code only.
set(VT_WARNINGS -Wall -Wextra)

# Drops vt_* names that have no target yet (a subsystem folder still empty).
function(vt_existing out)
    set(result)
    foreach(lib ${ARGN})
        if(TARGET ${lib} OR NOT lib MATCHES "^vt_")
            list(APPEND result ${lib})
        endif()
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

# vt_library(<target> [DIR <folder>] [EXCLUDE <file names...>] LIBS <libs...>)
# A static library made of every .cpp/.h/.qrc in the folder but the excluded
# ones. A folder without sources yet defines no target.
function(vt_library target)
    cmake_parse_arguments(ARG "" "DIR" "LIBS;EXCLUDE" ${ARGN})
    if(NOT ARG_DIR)
        set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    file(GLOB sources CONFIGURE_DEPENDS
        ${ARG_DIR}/*.cpp ${ARG_DIR}/*.h ${ARG_DIR}/*.hpp ${ARG_DIR}/*.qrc)
    foreach(name ${ARG_EXCLUDE})
        list(REMOVE_ITEM sources ${ARG_DIR}/${name})
    endforeach()
    if(NOT sources)
        return()
    endif()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${ARG_DIR})
    target_compile_options(${target} PRIVATE ${VT_WARNINGS})
    vt_existing(libs ${ARG_LIBS})
    target_link_libraries(${target} PUBLIC ${libs})
endfunction()

# vt_tests(LIBS <libs...>)
# One Qt Test executable per tst_*.cpp in the current folder, registered with
# CTest under <folder>/<name>. Helper sources of a single test go in a folder
# named after it (tst_foo/*.cpp) and are compiled into that test only.
function(vt_tests)
    cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "LIBS" ${ARGN})
    get_filename_component(group ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
    foreach(src ${tests})
        get_filename_component(name ${src} NAME_WE)
        file(GLOB extra CONFIGURE_DEPENDS
            ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.h
            ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.qrc)
        vt_test_executable(${group} ${name} "${src};${extra}" "${ARG_LIBS}" ${ARG_TIMEOUT})
    endforeach()
    # Kept for vt_test_variant() calls in the same folder.
    set(VT_TEST_LIBS ${ARG_LIBS} PARENT_SCOPE)
    set(VT_TEST_TIMEOUT ${ARG_TIMEOUT} PARENT_SCOPE)
endfunction()

# One test executable <group>_<name>, registered with CTest as <group>/<name>.
function(vt_test_executable group name sources libs timeout)
    set(target ${group}_${name})
    add_executable(${target} ${sources})
    target_compile_options(${target} PRIVATE ${VT_WARNINGS})
    vt_existing(libs ${libs})
    target_link_libraries(${target} PRIVATE ${libs} vt_testsupport Qt5::Test)
    add_test(NAME ${group}/${name} COMMAND ${target})
    # A test given a longer time-out runs longer: CTest starts it first, so
    # that on a fresh build folder (no times recorded yet) it does not run
    # alone at the end.
    set_tests_properties(${group}/${name} PROPERTIES TIMEOUT ${timeout} COST ${timeout}
        ENVIRONMENT "QT_QPA_PLATFORM=minimal;QT_LOGGING_RULES=;ASAN_OPTIONS=detect_leaks=0")
endfunction()

# vt_test_variant(<tst_name> <suffix> DEFINITIONS <definitions...>)
# The test tst_name of the current folder once more, as <group>/<tst_name>_<suffix>,
# compiled with extra definitions (for example QT_NO_DEBUG, to check in a
# debug build what a release build compiles differently). Call after vt_tests().
function(vt_test_variant name suffix)
    cmake_parse_arguments(ARG "" "" "DEFINITIONS" ${ARGN})
    get_filename_component(group ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    file(GLOB extra CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.h
        ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.qrc)
    vt_test_executable(${group} ${name}_${suffix} "${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp;${extra}"
        "${VT_TEST_LIBS}" ${VT_TEST_TIMEOUT})
    target_compile_definitions(${group}_${name}_${suffix} PRIVATE ${ARG_DEFINITIONS})
endfunction()

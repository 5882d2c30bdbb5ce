# Registers the tests of one test program with ctest, each TEST its own
# entry named FILE.SUITE.TEST (FILE the stem of its source file). ctest reads
# this when it starts (tests/CMakeLists.txt writes, for each program, the
# variables below and an include of this file). The program's list of tests
# is asked for (--gtest_list_tests) only when the program is newer than the
# list kept from the last time.
#
#   quon_lumora_program      the test program
#   quon_lumora_stems        the stems of its source files
#   quon_lumora_per_suite    stems whose suites get one entry per suite: they
#                            set up something once for all their tests
#   quon_lumora_serial       stems whose tests need the fixed ports
#   quon_lumora_launcher     what runs the program (a bus and an X server of its own), or empty
#   quon_lumora_label        the ctest label
#   quon_lumora_whole_labels the labels whose programs also get one entry
#                            PROGRAM.whole that runs all their tests in one
#                            process
#   quon_lumora_timeout      the time-out of each entry, in seconds
#   quon_lumora_working_dir  where the tests run
#   quon_lumora_own_loopback the script that runs a command on a loopback of
#                            its own
#
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

# Whether this run may give each test a loopback of its own: asked once.
if(NOT DEFINED quon_lumora_has_own_loopback)
    execute_process(COMMAND ${quon_lumora_own_loopback} true RESULT_VARIABLE refused OUTPUT_QUIET ERROR_QUIET
                    TIMEOUT 60)
    if(refused EQUAL 0)
        set(quon_lumora_has_own_loopback TRUE)
    else()
        set(quon_lumora_has_own_loopback FALSE)
    endif()
endif()

# Adds the entry `name`, which runs the program with the arguments after
# `cost` (0: ordered by its time in the last run). An entry whose tests need
# the fixed ports runs on a loopback of its own, or alone where the machine
# gives none. Status 77 is a run whose every test skipped itself
# (support/test_main.cpp).
function(quon_lumora_add_entry name needs_ports timeout cost)
    set(command ${quon_lumora_launcher} "${quon_lumora_program}" ${ARGN})
    set(serial FALSE)
    if(needs_ports)
        if(quon_lumora_has_own_loopback)
            list(PREPEND command "${quon_lumora_own_loopback}")
        else()
            set(serial TRUE)
        endif()
    endif()
    add_test("${name}" ${command})
    set_tests_properties("${name}" PROPERTIES
        LABELS "${quon_lumora_label}"
        TIMEOUT ${timeout}
        RUN_SERIAL ${serial}
        SKIP_RETURN_CODE 77
        WORKING_DIRECTORY "${quon_lumora_working_dir}")
    # Otherwise ctest orders by the times it kept from the last run.
    if(cost GREATER 0)
        set_tests_properties("${name}" PROPERTIES COST ${cost})
    endif()
endfunction()

if(NOT EXISTS "${quon_lumora_program}")
    # Configured, not built: the entries say so when run.
    foreach(stem IN LISTS quon_lumora_stems)
        add_test(${stem}_NOT_BUILT "${quon_lumora_program}")
        set_tests_properties(${stem}_NOT_BUILT PROPERTIES LABELS "${quon_lumora_label}")
    endforeach()
else()
    set(quon_lumora_list "${quon_lumora_program}.list.cmake")
    if(NOT EXISTS "${quon_lumora_list}" OR "${quon_lumora_program}" IS_NEWER_THAN "${quon_lumora_list}"
       OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${quon_lumora_list}")
        set(json "${quon_lumora_program}.list.json")
        file(REMOVE "${json}")
        execute_process(COMMAND "${quon_lumora_program}" --gtest_list_tests "--gtest_output=json:${json}"
                        WORKING_DIRECTORY "${quon_lumora_working_dir}" RESULT_VARIABLE failed
                        OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
        if(NOT failed EQUAL 0 OR NOT EXISTS "${json}")
            message(FATAL_ERROR "${quon_lumora_program} could not list its tests (${failed}):\n${output}")
        endif()
        file(READ "${json}" listing)
        # One "stem|suite|test" a test.
        set(found)
        set(names)
        string(JSON suites LENGTH "${listing}" testsuites)
        if(suites GREATER 0)
            math(EXPR last_suite "${suites} - 1")
            foreach(i RANGE ${last_suite})
                string(JSON suite GET "${listing}" testsuites ${i} name)
                string(JSON count LENGTH "${listing}" testsuites ${i} testsuite)
                math(EXPR last_test "${count} - 1")
                foreach(j RANGE ${last_test})
                    string(JSON test GET "${listing}" testsuites ${i} testsuite ${j} name)
                    string(JSON file GET "${listing}" testsuites ${i} testsuite ${j} file)
                    get_filename_component(stem "${file}" NAME_WE)
                    if("${suite}.${test}" IN_LIST names)
                        message(FATAL_ERROR "${quon_lumora_program}: two tests are named ${suite}.${test}: "
                                            "give the suites of a test folder names of their own")
                    endif()
                    list(APPEND names "${suite}.${test}")
                    list(APPEND found "${stem}|${suite}|${test}")
                endforeach()
            endforeach()
        endif()
        file(WRITE "${quon_lumora_list}" "set(quon_lumora_tests [==[${found}]==])\n")
    endif()
    include("${quon_lumora_list}")

    # The filter of each entry; an entry per suite for the stems that ask for it.
    set(entries)
    foreach(item IN LISTS quon_lumora_tests)
        string(REPLACE "|" ";" parts "${item}")
        list(GET parts 0 stem)
        list(GET parts 1 suite)
        list(GET parts 2 test)
        if(stem IN_LIST quon_lumora_per_suite)
            set(entry "${stem}.${suite}")
        else()
            set(entry "${stem}.${suite}.${test}")
        endif()
        string(MAKE_C_IDENTIFIER "${entry}" key)
        if(NOT DEFINED quon_lumora_filter_${key})
            list(APPEND entries "${entry}")
            set(quon_lumora_filter_${key} "${suite}.${test}")
            set(quon_lumora_stem_${key} "${stem}")
        else()
            string(APPEND quon_lumora_filter_${key} ":${suite}.${test}")
        endif()
    endforeach()

    foreach(entry IN LISTS entries)
        string(MAKE_C_IDENTIFIER "${entry}" key)
        set(needs_ports FALSE)
        if("${quon_lumora_stem_${key}}" IN_LIST quon_lumora_serial)
            set(needs_ports TRUE)
        endif()
        quon_lumora_add_entry("${entry}" ${needs_ports} ${quon_lumora_timeout} 0
                              "--gtest_filter=${quon_lumora_filter_${key}}")
        if(entry MATCHES "(^|[./])DISABLED_")
            set_tests_properties("${entry}" PROPERTIES DISABLED TRUE)
        endif()
        unset(quon_lumora_filter_${key})
        unset(quon_lumora_stem_${key})
    endforeach()

    # The program run whole once as well: a test that leaves something behind
    # (a sink, a thread, a changed variable) for the tests after it, in the
    # one process they share, fails there and nowhere else. Its time-out is
    # that of all its entries, and it starts among the first.
    if(entries AND quon_lumora_label IN_LIST quon_lumora_whole_labels)
        get_filename_component(program_name "${quon_lumora_program}" NAME)
        set(needs_ports FALSE)
        if(quon_lumora_serial)
            set(needs_ports TRUE)
        endif()
        list(LENGTH entries count)
        math(EXPR timeout "${quon_lumora_timeout} * ${count}")
        quon_lumora_add_entry("${program_name}.whole" ${needs_ports} ${timeout} ${count})
    endif()
endif()

cmake_policy(POP)

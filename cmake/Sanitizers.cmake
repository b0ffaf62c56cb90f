# Builds everything - the JUCE modules, the project's code and the tests - with sanitizers, so
# that overflows and races inside the framework's hand-over between threads are seen too.
#
#   -DVIRIDA_SANITIZERS="address;undefined"   AddressSanitizer (with LeakSanitizer) and UBSan
#   -DVIRIDA_SANITIZERS=thread                ThreadSanitizer
#
# Empty (the default) builds without. Included from the root before any target is defined, so the
# flags reach every target of the build. scripts/test-sanitizers.sh runs the tests in such builds.

set(VIRIDA_SANITIZERS "" CACHE STRING
    "Sanitizers to build everything with: address;undefined, or thread (empty: none)")

if(VIRIDA_SANITIZERS)
    if(MSVC)
        message(FATAL_ERROR "VIRIDA_SANITIZERS needs gcc or clang")
    endif()

    if("thread" IN_LIST VIRIDA_SANITIZERS AND "address" IN_LIST VIRIDA_SANITIZERS)
        message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a build")
    endif()

    list(JOIN VIRIDA_SANITIZERS "," virida_sanitizer_list)

    # -O1 keeps the reports' stacks close to the source without making the tests crawl; it
    # comes after the build type's own -O2, so it wins.
    add_compile_options(-fsanitize=${virida_sanitizer_list} -O1 -g -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${virida_sanitizer_list})

    if("undefined" IN_LIST VIRIDA_SANITIZERS)
        # Every finding stops the program, so that it fails the test that ran into it.
        add_compile_options(-fno-sanitize-recover=all)
    endif()

    message(STATUS "Sanitizers: ${virida_sanitizer_list}")
endif()

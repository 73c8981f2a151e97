# The archive viewer in headless Chromium driven by Selenium, both from
# Debian: Debian's interpreter first, then whatever python3 is on PATH. The
# tests report themselves skipped when the browser, its driver or (for the
# static viewer) nginx is missing.
# Not in the ThreadSanitizer build, which runs chosen concurrency tests only.
if(NOT KDR_TSAN)
  find_program(KDR_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KDR_SYSTEM_PYTHON3 python3)
  foreach(test viewer_browser static_viewer_browser)
    add_test(NAME serve.${test}
             COMMAND ${KDR_SYSTEM_PYTHON3} ${PROJECT_SOURCE_DIR}/kelvadorin/serve/${test}_test.py
                     $<TARGET_FILE:kdr> $<TARGET_FILE:sample_world> ${PROJECT_BINARY_DIR}/viewer-browser)
    set_tests_properties(serve.${test} PROPERTIES
                         SKIP_RETURN_CODE 77 TIMEOUT 900 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()

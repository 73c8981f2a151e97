# The archive viewer in headless Chromium driven by Selenium, both from
# Debian: Debian's interpreter first, then whatever python3 is on PATH. The
# test reports itself skipped when the browser or its driver is missing.
# Not in the ThreadSanitizer build, which runs chosen concurrency tests only.
if(NOT KDR_TSAN)
  find_program(KDR_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KDR_SYSTEM_PYTHON3 python3)
  add_test(NAME serve.viewer_browser
           COMMAND ${KDR_SYSTEM_PYTHON3} ${PROJECT_SOURCE_DIR}/kelvadorin/serve/viewer_browser_test.py
                   $<TARGET_FILE:kdr> $<TARGET_FILE:sample_world> ${PROJECT_BINARY_DIR}/viewer-browser)
  set_tests_properties(serve.viewer_browser PROPERTIES
                       SKIP_RETURN_CODE 77 TIMEOUT 900 ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()

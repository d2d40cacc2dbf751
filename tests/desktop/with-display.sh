#!/bin/sh
# Runs a desktop test on the display there is, else on a virtual one. Listing the tests and
# the tests that open no window need none.
case "$*" in
  *--gtest_list_tests*) exec "$@" ;;
  *--gtest_filter=Window.*) ;;
  *) exec "$@" ;;
esac
if [ -n "$DISPLAY" ] || ! command -v xvfb-run >/dev/null 2>&1; then exec "$@"; fi
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$@"

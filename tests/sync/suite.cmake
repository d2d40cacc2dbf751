# The sync suite calls the routes over real sockets and runs whole programs, with the helpers
# of the api and cli suites.
target_sources(test_sync PRIVATE ${PROJECT_SOURCE_DIR}/tests/api/support.cpp ${PROJECT_SOURCE_DIR}/tests/cli/process.cpp)

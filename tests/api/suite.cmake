# The file route's tests serve a table generated from a small fixture folder.
larkspindle_embed_assets(test_api ${PROJECT_SOURCE_DIR}/tests/testdata/web-site fixture table)

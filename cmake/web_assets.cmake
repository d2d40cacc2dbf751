# The page's built files become a file table compiled into a target (see tools/embed_assets.cpp).
add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE OpenSSL::Crypto)

# larkspindle_embed_assets(<target> <folder> <namespace> <function>): adds a generated source
# to <target> that defines `std::span<const web::Asset> <namespace>::<function>()` over the
# files of <folder> (empty when the folder does not exist). The source stays in the build tree.
function(larkspindle_embed_assets target folder ns fn)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
  # The list itself is a dependency, so that removed files (or the whole folder) count too;
  # it is rewritten only when it changes.
  set(list ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.list)
  string(REPLACE ";" "\n" listed "${files}")
  file(CONFIGURE OUTPUT ${list} CONTENT "${listed}\n")
  add_custom_command(OUTPUT ${out}
    COMMAND embed_assets ${folder} ${out} ${ns} ${fn}
    DEPENDS embed_assets ${list} ${files}
    COMMENT "Embedding the files of ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

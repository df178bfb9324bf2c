# installer_key.cmake: writes OUT, a file that names the instance template by a hash of the libraries the
# installer runs in (LIBS, separated by '|'), so that a rebuilt installer makes a template of its own and an
# older one is never copied. The tests read it at run time (build_paths.h: PELMAR_INSTALLER_KEY): a compile that
# took the key would differ from clone to clone, since the libraries hold their build tree's paths.
#   cmake -DOUT=<file> -DLIBS=<library>|<library>... -P installer_key.cmake
string(REPLACE "|" ";" libs "${LIBS}")
set(all "")
foreach(lib IN LISTS libs)
  file(SHA256 "${lib}" h)
  get_filename_component(name "${lib}" NAME)
  string(APPEND all "${name}=${h}\n")
endforeach()
string(SHA256 key "${all}")
string(SUBSTRING "${key}" 0 16 key)
set(text "${key}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")

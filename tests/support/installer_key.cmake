# installer_key.cmake: writes OUT, a header that names the instance template by a hash of the libraries the
# installer runs in (LIBS, separated by '|'), so that a rebuilt installer makes a template of its own and an
# older one is never copied.
#   cmake -DOUT=<header> -DLIBS=<library>|<library>... -P installer_key.cmake
string(REPLACE "|" ";" libs "${LIBS}")
set(all "")
foreach(lib IN LISTS libs)
  file(SHA256 "${lib}" h)
  get_filename_component(name "${lib}" NAME)
  string(APPEND all "${name}=${h}\n")
endforeach()
string(SHA256 key "${all}")
string(SUBSTRING "${key}" 0 16 key)
set(text "// Written by installer_key.cmake from the installer's libraries.\n#define PELMAR_INSTALLER_KEY \"${key}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")

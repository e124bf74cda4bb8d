# Parts of the build that are left out because a package is missing. Each one
# says so loudly at configure time and is listed in skipped-parts.txt in the
# build folder, so that a run of the test command cannot quietly test less
# than it should (.ci/run fails on a non-empty list).

# flashwire_skip_part(<what is left out> <Debian packages that bring it>...)
function(flashwire_skip_part part)
  list(JOIN ARGN " " packages)
  message(WARNING "${part} SKIPPED: install ${packages}")
  set_property(GLOBAL APPEND PROPERTY FLASHWIRE_SKIPPED_PARTS "${part}: install ${packages}")
endfunction()

# Called once, after every part had its say; an empty file means nothing was
# skipped.
function(flashwire_write_skipped_parts)
  get_property(parts GLOBAL PROPERTY FLASHWIRE_SKIPPED_PARTS)
  set(text "")
  foreach(part IN LISTS parts)
    string(APPEND text "${part}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/skipped-parts.txt "${text}")
endfunction()

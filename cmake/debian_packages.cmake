# A dependency the build cannot do without, found or not: where not, the
# configure stops with the Debian package that provides it, so that a
# missing library says what to install rather than which variable is empty.
function(require_found variable package what)
  if(NOT ${variable})
    message(FATAL_ERROR "${what}: not found; install Debian's ${package} "
                        "(./scripts/install-deps installs every package the build needs)")
  endif()
endfunction()

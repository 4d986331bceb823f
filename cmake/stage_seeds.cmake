# Gathers one fuzz target's seed corpus into a single directory.
#   cmake -DOUTPUT=<dir> -DSOURCE=<source tree> -DLIST=<file> -P stage_seeds.cmake
# LIST holds one path of the source tree per line. Each file is copied under its path with `/`
# turned into `_`, so that seeds from different directories never collide and a finding can be
# traced back to its seed. The directory is made anew each time, so a seed removed from the
# tree leaves the corpus too.
foreach(var OUTPUT SOURCE LIST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "stage_seeds.cmake: ${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${OUTPUT})
file(MAKE_DIRECTORY ${OUTPUT})
file(STRINGS ${LIST} files)
foreach(file IN LISTS files)
  string(REPLACE "/" "_" name "${file}")
  file(COPY_FILE ${SOURCE}/${file} ${OUTPUT}/${name})
endforeach()

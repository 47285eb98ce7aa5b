# Install-time helpers for what the install itself makes (a file whose text
# names the installed prefix, a link): each is made beside its destination
# and renamed over it, so that installs running side by side each leave a
# whole one; it gets its mode explicitly, whatever the installer's umask; and
# install_manifest.txt names it by its installed path, without DESTDIR, as it
# names every other installed file. Included by install(CODE) scripts.

cmake_policy(VERSION 3.25)

set(_zerv_folder_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_zerv_data_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Makes the installed folder `folder` (a path below the prefix, DESTDIR not
# included), every missing parent of it mode 0755.
function(zerv_install_folder folder)
  set(_missing)
  set(_dir "${folder}")
  while(NOT EXISTS "$ENV{DESTDIR}${_dir}")
    list(PREPEND _missing "$ENV{DESTDIR}${_dir}")
    get_filename_component(_parent "${_dir}" DIRECTORY)
    if(_parent STREQUAL _dir)
      break()
    endif()
    set(_dir "${_parent}")
  endwhile()
  foreach(_made IN LISTS _missing)
    file(MAKE_DIRECTORY "${_made}")
    file(CHMOD "${_made}" PERMISSIONS ${_zerv_folder_mode})
  endforeach()
endfunction()

# Installs `text` as the data file `name` (mode 0644) in the installed folder `folder`.
function(zerv_install_text folder name text)
  zerv_install_folder("${folder}")
  message(STATUS "Installing: $ENV{DESTDIR}${folder}/${name}")
  string(RANDOM LENGTH 12 _tag)
  set(_made "$ENV{DESTDIR}${folder}/${name}.${_tag}")
  file(WRITE "${_made}" "${text}")
  file(CHMOD "${_made}" PERMISSIONS ${_zerv_data_mode})
  file(RENAME "${_made}" "$ENV{DESTDIR}${folder}/${name}")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${folder}/${name}" PARENT_SCOPE)
endfunction()

# Installs in the installed folder `folder` the symbolic link `name` to the
# installed file `target`, written relative to the folder so that it holds
# wherever the tree is unpacked.
function(zerv_install_link folder name target)
  zerv_install_folder("${folder}")
  file(RELATIVE_PATH _relative "${folder}" "${target}")
  message(STATUS "Installing: $ENV{DESTDIR}${folder}/${name} -> ${_relative}")
  string(RANDOM LENGTH 12 _tag)
  set(_made "$ENV{DESTDIR}${folder}/${name}.${_tag}")
  file(CREATE_LINK "${_relative}" "${_made}" SYMBOLIC)
  file(RENAME "${_made}" "$ENV{DESTDIR}${folder}/${name}")
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${folder}/${name}" PARENT_SCOPE)
endfunction()

# The install's own implicit folders are made under the installer's umask
# (0700 under umask 077). Once everything is installed, every folder below
# the prefix (the prefix included) that holds nothing but what this install
# put there is made 0755, so that every user's programs reach the files; a
# folder holding anything else existed before and is left as it is.
function(zerv_install_open_folders prefix)
  set(_installed)
  set(_folders)
  foreach(_entry IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    list(APPEND _installed "$ENV{DESTDIR}${_entry}")
    get_filename_component(_dir "${_entry}" DIRECTORY)
    string(FIND "${_dir}/" "${prefix}/" _at)
    while(_at EQUAL 0)
      list(APPEND _folders "$ENV{DESTDIR}${_dir}")
      get_filename_component(_dir "${_dir}" DIRECTORY)
      string(FIND "${_dir}/" "${prefix}/" _at)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES _folders)
  foreach(_folder IN LISTS _folders)
    file(GLOB _children LIST_DIRECTORIES true "${_folder}/*" "${_folder}/.*")
    set(_ours TRUE)
    foreach(_child IN LISTS _children)
      get_filename_component(_name "${_child}" NAME)
      if(_name STREQUAL "." OR _name STREQUAL "..")
        continue()
      endif()
      if(NOT _child IN_LIST _installed AND NOT _child IN_LIST _folders)
        set(_ours FALSE)
        break()
      endif()
    endforeach()
    if(_ours)
      file(CHMOD "${_folder}" PERMISSIONS ${_zerv_folder_mode})
    endif()
  endforeach()
endfunction()

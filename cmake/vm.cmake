# Tests that run inside a virtual machine with a real kernel USB stack
# (scripts/vm-usb.sh): Debian's kernel under qemu, dummy_hcd, configfs and FunctionFS.
#
#   qv_add_vm_test(NAME name COMMAND cmd [args...] [ARCH x86_64|armhf] [TIMEOUT s]
#                  [FILES f...] [LABELS l...])
#
# COMMAND and FILES may hold generator expressions ($<TARGET_FILE:x>); a bare command
# name is a busybox applet or an executable of the build tree. The default ARCH is
# the build's: armhf in the cross build, x86_64 otherwise. Without qemu the test skips.

set(QV_VM_RIG ${CMAKE_CURRENT_LIST_DIR}/../scripts/vm-usb.sh)
if(CMAKE_CROSSCOMPILING)
  set(QV_VM_ARCH armhf)
else()
  set(QV_VM_ARCH x86_64)
endif()

function(qv_add_vm_test)
  cmake_parse_arguments(PARSE_ARGV 0 VM "" "NAME;ARCH;TIMEOUT" "COMMAND;FILES;LABELS")
  if(NOT VM_NAME OR NOT VM_COMMAND)
    message(FATAL_ERROR "qv_add_vm_test needs NAME and COMMAND")
  endif()
  if(NOT VM_ARCH)
    set(VM_ARCH ${QV_VM_ARCH})
  endif()
  if(NOT VM_TIMEOUT)
    set(VM_TIMEOUT 600)
  endif()
  set(files)
  foreach(file IN LISTS VM_FILES)
    list(APPEND files --file ${file})
  endforeach()
  add_test(NAME ${VM_NAME}
    COMMAND ${QV_VM_RIG} --arch ${VM_ARCH} --build ${CMAKE_BINARY_DIR} --timeout ${VM_TIMEOUT}
      ${files} -- ${VM_COMMAND})
  qv_vm_test_properties(${VM_NAME} ${VM_TIMEOUT} ${VM_LABELS})
endfunction()

# A VM under TCG with -smp 2 takes both cores of a 2-core machine, and two at once
# would each run slower than alone and risk their limits: one VM at a time. The
# ctest limit lies above the rig's own (boot limit, command limit, output margin),
# so that the rig reports which step was slow.
function(qv_vm_test_properties name timeout)
  math(EXPR ctest_timeout "${timeout} + 240")
  set(labels vm ${ARGN})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}"
    SKIP_RETURN_CODE 77
    TIMEOUT ${ctest_timeout}
    RESOURCE_LOCK qv_vm
    PROCESSORS 2)
endfunction()

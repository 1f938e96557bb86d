# Every program, library and package we ship is signed (Authenticode, SHA-256)
# with osslsigncode. A release signs with the builder's certificate: a PKCS#12
# file named by QZ_SIGN_P12 at configure time, its password in
# QZ_SIGN_P12_PASSWORD while building, and the CA that issued it in
# QZ_SIGN_CA for the tests' check. Without them the build makes a throw-away
# CA and code-signing certificate of its own, so the tests always run on
# signed files; nothing signed that way belongs on a lab's machines.
if(NOT WIN32)
  return()
endif()

find_program(QZ_OSSLSIGNCODE osslsigncode REQUIRED)
set(QZ_PUBLISHER "Korvane Inc")
set(QZ_SIGN_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/sign.sh)
if(DEFINED ENV{QZ_SIGN_P12} AND NOT "$ENV{QZ_SIGN_P12}" STREQUAL "")
  set(QZ_SIGN_P12 "$ENV{QZ_SIGN_P12}")
  set(QZ_SIGN_PASSWORD_FILE "")
  set(QZ_SIGN_CA "$ENV{QZ_SIGN_CA}")
  message(STATUS "Signing with ${QZ_SIGN_P12}")
else()
  set(pki ${CMAKE_BINARY_DIR}/signing-pki)
  if(NOT EXISTS ${pki}/publisher.p12)
    execute_process(COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/make_test_pki.py ${pki} ${QZ_PUBLISHER}
                    RESULT_VARIABLE made)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "Could not make the build's throw-away signing certificate")
    endif()
  endif()
  set(QZ_SIGN_P12 ${pki}/publisher.p12)
  set(QZ_SIGN_PASSWORD_FILE ${pki}/p12-password.txt)
  set(QZ_SIGN_CA ${pki}/ca.pem)
  message(STATUS "Signing with the build's throw-away certificate (${pki})")
endif()

# Signs what the target builds, each time it is linked.
function(qz_sign_target target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND bash ${QZ_SIGN_SCRIPT} $<TARGET_FILE:${target}> ${QZ_SIGN_P12} ${QZ_SIGN_PASSWORD_FILE}
    VERBATIM)
endfunction()

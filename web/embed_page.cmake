# Assembles the browser receiver's page from web/ and writes it, with the expired-link page, as a
# C++ source of the server: the pages' bytes and the Content-Security-Policy of each, which allows
# only the page's own inline script and style by their SHA-256 hashes. Reads nothing but web/.
# Usage: cmake -DWEB_DIR=<web folder> -DOUTPUT=<file.cpp> -P embed_page.cmake

cmake_minimum_required(VERSION 3.25)

function(read_text name out)
  file(READ "${WEB_DIR}/${name}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Standard base64 of the bytes that `hex` spells (two lower-case digits a byte).
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" digits)
  set(result "")
  set(at 0)
  while(at LESS digits)
    math(EXPR left "${digits} - ${at}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${at} ${take} group)
    # Pad the group to three bytes; the missing bytes become "=".
    set(padding 0)
    while(take LESS 6)
      string(APPEND group "00")
      math(EXPR take "${take} + 2")
      math(EXPR padding "${padding} + 1")
    endwhile()
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 char)
      string(APPEND result "${char}")
    endforeach()
    if(padding GREATER 0)
      string(LENGTH "${result}" length)
      math(EXPR keep "${length} - ${padding}")
      string(SUBSTRING "${result}" 0 ${keep} result)
      foreach(pad RANGE 1 ${padding})
        string(APPEND result "=")
      endforeach()
    endif()
    math(EXPR at "${at} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The CSP source of inline code: 'sha256-' and the base64 of its digest.
function(csp_hash code out)
  string(SHA256 digest "${code}")
  hex_to_base64("${digest}" encoded)
  set(${out} "'sha256-${encoded}'" PARENT_SCOPE)
endfunction()

# The text between the one <TAG> and its </TAG> of `html`; fails when there is not exactly one.
function(inline_element html tag out)
  string(FIND "${html}" "<${tag}>" open)
  string(FIND "${html}" "<${tag}>" last REVERSE)
  string(FIND "${html}" "</${tag}>" close)
  if(open EQUAL -1 OR close EQUAL -1 OR NOT open EQUAL last OR close LESS open)
    message(FATAL_ERROR "embed_page: expected exactly one <${tag}> element")
  endif()
  string(LENGTH "<${tag}>" skip)
  math(EXPR begin "${open} + ${skip}")
  math(EXPR length "${close} - ${begin}")
  string(SUBSTRING "${html}" ${begin} ${length} inner)
  set(${out} "${inner}" PARENT_SCOPE)
endfunction()

# Fails when `code` could end the element it is inlined in, or open a comment there.
function(check_inlinable code tag file)
  string(TOLOWER "${code}" lower)
  string(FIND "${lower}" "</${tag}" end)
  string(FIND "${lower}" "<!--" comment)
  if(NOT end EQUAL -1 OR NOT comment EQUAL -1)
    message(FATAL_ERROR "embed_page: ${file} holds \"</${tag}\" or \"<!--\" and cannot be inlined")
  endif()
endfunction()

# A C++ array initialiser of the bytes of `text`, 24 a line.
function(byte_array text out)
  file(WRITE "${OUTPUT}.bytes" "${text}")
  file(READ "${OUTPUT}.bytes" hex HEX)
  file(REMOVE "${OUTPUT}.bytes")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REPEAT "0x..," 24 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

read_text(receiver.html template)
read_text(receiver.css style)
read_text(noble_gcm.js cipher)
read_text(receiver_view.js view)
read_text(receiver.js receiver)
read_text(expired.html expired)

# One function scope holds the cipher, the page's logic and its DOM code.
set(script "(() => {\n'use strict';\n${cipher}\n${view}\n${receiver}})();\n")
check_inlinable("${style}" style receiver.css)
foreach(part cipher view receiver)
  check_inlinable("${${part}}" script "${part}")
endforeach()

string(FIND "${template}" "@RECEIVER_STYLE@" styleMarker)
string(FIND "${template}" "@RECEIVER_SCRIPT@" scriptMarker)
if(styleMarker EQUAL -1 OR scriptMarker EQUAL -1)
  message(FATAL_ERROR "embed_page: receiver.html lacks @RECEIVER_STYLE@ or @RECEIVER_SCRIPT@")
endif()
string(REPLACE "@RECEIVER_STYLE@" "${style}" page "${template}")
string(REPLACE "@RECEIVER_SCRIPT@" "${script}" page "${page}")

# The hashes are taken from the assembled pages, of exactly what lies between the tags.
inline_element("${page}" script pageScript)
inline_element("${page}" style pageStyle)
csp_hash("${pageScript}" scriptHash)
csp_hash("${pageStyle}" styleHash)
inline_element("${expired}" style expiredStyle)
csp_hash("${expiredStyle}" expiredStyleHash)
string(FIND "${expired}" "<script" expiredScript)
if(NOT expiredScript EQUAL -1)
  message(FATAL_ERROR "embed_page: expired.html must hold no script")
endif()

set(common "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
set(receiverPolicy "default-src 'none'; script-src ${scriptHash}; style-src ${styleHash}; connect-src 'self'; ${common}; require-trusted-types-for 'script'; trusted-types 'none'")
set(expiredPolicy "default-src 'none'; style-src ${expiredStyleHash}; ${common}")

byte_array("${page}" pageBytes)
byte_array("${expired}" expiredBytes)

set(source "// Made by web/embed_page.cmake from the files of web/; do not edit.
#include \"server/receiver_page.h\"

namespace vantori {
namespace {

const unsigned char kReceiverHtml[] = {
${pageBytes}
};

const unsigned char kExpiredHtml[] = {
${expiredBytes}
};

std::string_view text(const unsigned char* bytes, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace

WebPage receiverPage() {
  return WebPage{text(kReceiverHtml, sizeof kReceiverHtml),
                 \"${receiverPolicy}\"};
}

WebPage expiredPage() {
  return WebPage{text(kExpiredHtml, sizeof kExpiredHtml),
                 \"${expiredPolicy}\"};
}

}  // namespace vantori
")

# Rewritten only when it changes, so that the server is not rebuilt for nothing.
file(WRITE "${OUTPUT}.new" "${source}")
configure_file("${OUTPUT}.new" "${OUTPUT}" COPYONLY)
file(REMOVE "${OUTPUT}.new")

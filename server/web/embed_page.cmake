# Writes OUTPUT, a C++ source that holds the bytes of the page (HTML) and of its
# Content-Security-Policy (POLICY) exactly as they are in the files.
function(bytes_of file var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" length)
  if(length EQUAL 0)
    message(FATAL_ERROR "${file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" list "${list}")
  set(${var} "${list}" PARENT_SCOPE)
endfunction()

bytes_of(${HTML} html)
bytes_of(${POLICY} policy)
file(READ ${POLICY} policy_text)
if(policy_text MATCHES "[\r\n]")
  message(FATAL_ERROR "${POLICY} must hold the header's value alone, without a line end")
endif()
file(WRITE ${OUTPUT}.new "// Made at build time by server/web/embed_page.cmake from page/index.html and page/csp.txt.
#include \"web_page.h\"

namespace velmora::web {

namespace {

const unsigned char kHtml[] = {
${html}};
const unsigned char kPolicy[] = {
${policy}};

}  // namespace

std::string_view PageHtml()
{
    return {reinterpret_cast<const char*>(kHtml), sizeof kHtml};
}

std::string_view PagePolicy()
{
    return {reinterpret_cast<const char*>(kPolicy), sizeof kPolicy};
}

}  // namespace velmora::web
")
file(RENAME ${OUTPUT}.new ${OUTPUT})

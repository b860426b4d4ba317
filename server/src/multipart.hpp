#pragma once
// Content types of request bodies. The multipart bodies themselves are
// split by cpp-httplib's streaming reader.

#include <optional>
#include <string>
#include <string_view>

namespace share {

// A part of a multipart/form-data body as the server keeps it.
struct FormPart {
    std::string name;
    std::string file_name;    // empty for plain fields
    std::string content_type; // empty when the part names none
    std::string data;
};

// The boundary of a "multipart/form-data; boundary=..." content type; none
// when the type is something else or names no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// The media type of a Content-Type value, lower-cased, without parameters.
std::string media_type(std::string_view content_type);

} // namespace share

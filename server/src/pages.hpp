#pragma once
// The few HTML pages that people see in a browser: a shared image, the
// delete confirmation, and plain notices.

#include <cstdint>
#include <string>
#include <string_view>

namespace share {

std::string html_escape(std::string_view text);

// `image_url` is the file relative to the page, for the page itself;
// `page_url` and `absolute_image_url` are full addresses on the public base,
// for the link-preview tags that chat and social sites read from elsewhere.
std::string image_page(const std::string& image_url, const std::string& page_url, const std::string& absolute_image_url,
                       std::uint32_t width, std::uint32_t height, std::int64_t size);
std::string delete_page(const std::string& action_url, const std::string& image_url);
std::string notice_page(const std::string& title, const std::string& message);

// Content-Security-Policy of the pages: no scripts, images only from here.
inline constexpr const char* page_policy
    = "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
      "frame-ancestors 'none'";

} // namespace share

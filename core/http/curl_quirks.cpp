/*
 * Maps a libcurl version number to the faults that release has, each flag set only inside its
 * version range, and names the two releases the module refuses to load with; loaded_curl_quirks
 * works this out once for the library loaded at run time.
 */
#include "core/http/curl_quirks.hpp"

#include <curl/curl.h>

namespace velmora::http::detail {

CurlQuirks curl_quirks(unsigned version_num) noexcept {
  CurlQuirks q;
  q.fresh_easy_per_transfer = version_num < 0x081100;
  q.drains_at_close = version_num >= 0x080900;
  q.drops_after_nul_line = version_num < 0x080500;
  q.drops_counted = version_num < 0x080500;
  q.wakeup_left_unread = version_num >= 0x081400 && version_num < 0x081500;
  q.bodiless_head_cut = version_num < 0x080700;
  // Ranges compare the packed number, upper bound excluded: 8.16.0 is 0x081000, so 8.10.0 up to
  // any 8.15.x sets this flag.
  q.bodiless_tls_retry_cut = version_num >= 0x080a00 && version_num < 0x081000;
  q.connect_head_cut = version_num < 0x080400;
  q.connect_watched_for_reading = (version_num >= 0x080400 && version_num < 0x080700) || version_num >= 0x080a00;
  q.body_built_with_head = version_num < 0x080700;
  if (version_num == 0x080900) {
    q.refused =
        "libcurl 8.9.0 never stops watching the connections it shuts down, so the SDK's I/O threads would "
        "spin at full CPU for as long as the process runs (fixed in libcurl 8.9.1)";
  } else if (version_num == 0x080901) {
    q.refused =
        "libcurl 8.9.1 resets the whole process's SIGPIPE handling to the default in every transfer, so the "
        "next write to a closed pipe or socket would kill the process (fixed in libcurl 8.10.0)";
  }
  return q;
}

const CurlQuirks& loaded_curl_quirks() noexcept {
  // Reads the version of the library actually loaded, not that of the headers built against; the
  // static is built once, on first call.
  static const CurlQuirks q = curl_quirks(curl_version_info(CURLVERSION_NOW)->version_num);
  return q;
}

}  // namespace velmora::http::detail

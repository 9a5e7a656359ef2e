/*
 * Offers the parser a bounded view of the buffered bytes and turns the outcome into success,
 * need_more, header_limit or the parser's own error.
 */
#include "http/head_feed.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

namespace http {

namespace bhttp = boost::beast::http;

boost::system::error_code FeedHead(HeadParser& parser, boost::beast::flat_buffer& buffer,
                                   std::size_t& used) {
  const auto data = buffer.data();
  // `used` must not exceed kHeaderLimit, or this wraps; capping each offer here keeps it so: with
  // 4000 used, 96 remain.
  const std::size_t allowed = kHeaderLimit - used;
  const std::size_t offered = std::min(data.size(), allowed);
  boost::system::error_code ec;
  const std::size_t n = parser.put(boost::asio::buffer(data.data(), offered), ec);
  buffer.consume(n);
  used += n;
  if (!ec && parser.is_header_done()) return ec;
  if (ec && ec != bhttp::error::need_more) return ec;
  // Everything the limit allows was offered and the head is still not complete.
  if (offered == allowed) return bhttp::error::header_limit;
  return bhttp::error::need_more;
}

}  // namespace http

#pragma once
// Feeding a request head to Beast's parser under our head rule: the request line and the
// header fields must fit in kHeaderLimit bytes together. The parser's own limit applies
// to the start line and to the fields separately, so it alone would let a head grow to
// about twice that; here it is never offered more than what is left of the budget.
// Plain code with no I/O, so the connection and the fuzz harness share it.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <memory_resource>

namespace http {

inline constexpr std::size_t kHeaderLimit = 4096;

/// A head's fields are allocated from a memory resource the parser is given (the heap's
/// by default), so that a connection can serve all its heads from one buffer of its own.
using HeadAllocator = std::pmr::polymorphic_allocator<char>;
using HeadParser = boost::beast::http::parser<true, boost::beast::http::empty_body, HeadAllocator>;
using HeadFields = boost::beast::http::basic_fields<HeadAllocator>;

/// Offers what `buffer` holds to `parser`; consumed bytes leave `buffer` and count into
/// `used` (the head bytes consumed so far, 0 for a new head). Returns success once the
/// head is complete, need_more when it is not and more bytes may still fit, header_limit
/// when they may not, or the parser's failure.
boost::system::error_code FeedHead(HeadParser& parser, boost::beast::flat_buffer& buffer,
                                   std::size_t& used);

}  // namespace http

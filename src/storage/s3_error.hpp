#pragma once
// The store's error answers: the XML error document, the failure text made from it,
// and which answers are worth sending the request again for.

#include "core/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace storage {

struct ErrorDocument {
  std::string code;     // <Code>, e.g. "NoSuchBucket"
  std::string message;  // <Message>
  std::string region;   // <Region>, when the store names the bucket's region
};

/// The text of the first <tag> element of `xml`, entities decoded; nothing when absent.
std::optional<std::string> XmlElementText(std::string_view xml, std::string_view tag);

/// Reads an <Error> document; fields stay empty when the body is not one.
ErrorDocument ParseErrorDocument(std::string_view body);

/// True when `body` is an <Error> document (a store may answer 200 with one).
bool IsErrorDocument(std::string_view body);

/// The failure of an answer with `status`: the document's message, else a text
/// derived from its code, else from the status.
core::Error AnswerFailure(int status, const ErrorDocument& doc);

/// Codes by which the store says the payload it received does not match its digests
/// (Content-MD5, the signed SHA-256): sending the same bytes again does not help.
bool IsPayloadRefusal(std::string_view code);

/// Statuses after which a request is sent again: 429, 499, 500, 502, 503, 504, 520.
bool IsRetryableStatus(int status);
/// Error codes that say the store is busy, throttling or failed internally.
bool IsRetryableCode(std::string_view code);

}  // namespace storage

// The one translation unit that compiles Asio, Asio's TLS layer and Beast in their
// separate-compilation mode; every other file only sees their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

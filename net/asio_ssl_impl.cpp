// The compiled part of Boost.Asio's OpenSSL layer, built once for the whole program.
#include <boost/asio/ssl/impl/src.hpp>

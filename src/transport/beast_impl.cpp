// Beast's and Asio's TLS implementation, compiled once for the whole program
// so that files using them compile only declarations.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

// Asio's implementation, compiled once for the whole program so that each
// file using Asio compiles only declarations.
#include <boost/asio/impl/src.hpp>

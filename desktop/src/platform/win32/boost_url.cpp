// Boost.URL's compiled part. Debian builds the library only for Linux, so the Windows build
// compiles it from the headers' own sources, once, here.
#include <boost/url/src.hpp>

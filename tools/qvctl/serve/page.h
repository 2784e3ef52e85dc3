// The page the server sends for "/": page.html, embedded when qvctl is built.
#pragma once

namespace qvctl::serve {
extern const char kPage[];
}

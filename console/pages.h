// The console's pages, served from the binary: the dashboard (HTML, its
// style sheet and script) and the page that asks for the token.
#pragma once

extern const char CONSOLE_DASHBOARD_HTML[];
extern const char CONSOLE_DASHBOARD_CSS[];
extern const char CONSOLE_DASHBOARD_JS[];
extern const char CONSOLE_TOKEN_PAGE[];

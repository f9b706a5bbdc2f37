#include "relayapp.h"

wxIMPLEMENT_APP(relayApp);

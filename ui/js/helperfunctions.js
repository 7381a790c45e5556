// Generic functions for counter scripts. The server sends its generated script under this
// name once the stored generic functions are ready; until then this default defines nothing.

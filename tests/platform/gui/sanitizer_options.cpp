// Under AddressSanitizer, the X11, D-Bus and Mesa libraries that a real window loads keep
// allocations past exit. Leak checking is left to the other test programs; the headless gui
// tests were checked leak-free on their own.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

// A PortAudio that lacks every function but one, as a broken or foreign
// build installed under the real library's name would.
extern "C" int Pa_Initialize() { return 0; }

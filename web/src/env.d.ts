// Set by the build: whether the development fake backend is built in.
declare const __KORVEL_FAKE__: boolean;

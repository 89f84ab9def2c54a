// The library as a test front end loads it: dlopen, then its exported names.
#pragma once

#include <string>

class Library {
public:
    // RTLD_NOW, so a library that cannot be bound fails here. Never closed:
    // its threads may run until the process ends.
    bool open(const std::string &path, std::string *error);
    // The exported name, or null with `error` saying which name is missing.
    void *symbol(const std::string &name, std::string *error) const;
    const std::string &path() const { return path_; }

private:
    void *handle_ = nullptr;
    std::string path_;
};

// The file a loaded shared object was read from, the links resolved
// ("/usr/lib/libtinyalsa.so.2.0.0"), for the first object of the process
// whose file name starts with `stem`; empty when none is loaded.
std::string loaded_file(const std::string &stem);
// "1.0.0" from "libx.so.1.0.0"; empty when the name carries no version.
std::string file_version(const std::string &file);

// libaudio_engineer_test.so in the folder of the running executable, or
// the bare name (the dynamic linker's search) when there is none there.
std::string default_library_path();

// What --version prints, from the files the process loaded (the library
// and the tinyalsa it was linked against), not from what aet was built with.
std::string version_text(const Library &library);

// pic2tool's commands. Each takes the arguments after its name and returns
// the exit status; a usage error is thrown as UsageError.
#pragma once

#include <string>
#include <vector>

#include "tools/files.h"
#include "tools/picture.h"

int cmd_info(const std::vector<std::string>& argv);
int cmd_decode(const std::vector<std::string>& argv);
int cmd_verify(const std::vector<std::string>& argv);
int cmd_encode(const std::vector<std::string>& argv);
int cmd_recode(const std::vector<std::string>& argv);
int cmd_append(const std::vector<std::string>& argv);

// Opens a named input ("-" for standard input) and decodes all its blocks;
// false after the failure has been reported.
bool load_input(const std::string& name, InputFile& in, Picture& pic);

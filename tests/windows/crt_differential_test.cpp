// The server's counts against the Windows C runtime's own text-mode reading
// (fopen "rt" and fgetc in crt_count.exe), for every byte value, on files
// rich in CR, LF, Ctrl-Z, 0x00 and 0xFF whose sizes lie around the C
// runtime's 4096-byte reads, and on large ones. Both programs run under Wine,
// this test process in its own network namespace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using namespace blackbox;

namespace {

using byte_counts = std::vector<long long>;

// Bytes drawn mostly from the ones the text mode treats specially; a Ctrl-Z
// only where the caller puts one, since it ends what is read.
std::string random_content(std::size_t size, std::mt19937& random) {
    static constexpr unsigned char frequent[] = {'\r', '\n', '\r', '\n', 0x00, 0xFF, 'a'};
    std::string content(size, '\0');
    for (auto& byte : content) {
        const auto pick = random() % 10;
        byte = static_cast<char>(pick < std::size(frequent) ? frequent[pick]
                                                            : random() % 256 == 0x1A ? 'b'
                                                                                     : random() % 256);
    }
    return content;
}

struct test_file {
    std::string name;
    std::string content;
};

std::vector<test_file> generated_files() {
    std::mt19937 random(20240615);
    std::vector<test_file> files;
    auto add = [&](std::string content) {
        files.push_back({"f" + std::to_string(files.size()) + ".bin", std::move(content)});
    };
    add("");
    add("\r");
    add("\x1a");
    add("a\x1a" "a");
    // Sizes on both sides of each 4096-byte read, with a CR LF pair split
    // across the boundary in some of them.
    for (std::size_t block = 4096; block <= 3 * 4096; block += 4096) {
        for (std::size_t size = block - 2; size <= block + 2; ++size) {
            std::string content = random_content(size, random);
            add(content);
            if (size < block) continue;
            content[block - 1] = '\r';
            if (size > block) content[block] = '\n';
            add(content);
        }
    }
    // A CR as the last byte of a block followed by Ctrl-Z, and Ctrl-Z right
    // at the boundary.
    std::string ends = random_content(3 * 4096, random);
    ends[4095] = '\r';
    ends[4096] = '\x1a';
    add(ends);
    ends[4095] = '\x1a';
    add(ends);
    // Many Ctrl-Z: only the bytes before the first are read.
    std::string marks = random_content(20000, random);
    for (std::size_t i = 9000; i < marks.size(); i += 7) marks[i] = '\x1a';
    add(marks);
    // Large files.
    add(random_content(1024 * 1024 + 1, random));
    add(random_content(3 * 1024 * 1024 + 4095, random));
    return files;
}

std::vector<std::string> words_of(const char* command) {
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Runs the C runtime's counter over all files in dir; returns the counts per
// file name.
std::map<std::string, byte_counts> crt_counts(const temp_dir& dir,
                                              const std::vector<test_file>& files) {
    std::string command = "cd '" + dir.path.string() + "' &&";
    for (const auto& word : words_of(std::getenv("CHARCOUNT_CRT_COUNT"))) command += " " + word;
    for (const auto& file : files) command += " " + file.name;
    std::map<std::string, byte_counts> counts;
    std::FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr) return counts;
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, output)) > 0;)
        text.append(chunk, got);
    ::pclose(output);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        byte_counts values;
        for (long long value; fields >> value;) values.push_back(value);
        if (values.size() == 256) counts[name] = values;
    }
    return counts;
}

TEST(CrtDifferential, ServerCountsEqualTheCRuntimeTextModeForEveryByte) {
    if (!in_private_network()) GTEST_SKIP() << "no private network namespace here";
    ASSERT_NE(std::getenv("CHARCOUNT_CRT_COUNT"), nullptr);
    temp_dir dir;
    const std::vector<test_file> files = generated_files();
    for (const auto& file : files) dir.write(file.name, file.content);

    const auto expected = crt_counts(dir, files);
    ASSERT_EQ(expected.size(), files.size()) << "the C runtime's counter did not answer for every file";

    server_process server(dir.path);
    ASSERT_TRUE(server.wait_until_serving()) << server.log();
    udp_client client;
    for (const auto& file : files) {
        const byte_counts& crt = expected.at(file.name);
        int mismatches = 0;
        for (int symbol = 0; symbol < 256 && mismatches < 5; ++symbol) {
            const auto reply = client.ask(request(file.name, static_cast<char>(symbol)));
            server.log();  // keep the log pipe drained
            const std::string wanted = "Answer:" + std::to_string(crt[static_cast<std::size_t>(symbol)]) + "\n";
            if (reply != wanted) {
                ++mismatches;
                ADD_FAILURE() << file.name << " (" << file.content.size() << " bytes), byte "
                              << symbol << ": server " << reply.value_or("<no reply>")
                              << " C runtime " << wanted;
            }
        }
    }
}

}  // namespace

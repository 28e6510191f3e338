// A mail root for the remote-delivery tests in the network namespace: its
// outlog directory, a body file, and a resolver configuration of the
// test's own (NameServers).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "delivery/context.h"

class RemoteWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/harbor-remote-XXXXXX";
        root = mkdtemp(pattern);
        std::filesystem::create_directory(root + "/outlog");
        site->domainName = "example.test";
        site->mailRoot = root;
        site->spoolDirectory = root;
        body = root + "/B0000000042.msg";
        std::ofstream(body, std::ios::binary) << "Subject: hi\r\n\r\nhello\r\n.\r\n";
    }
    void TearDown() override {
        std::filesystem::remove_all(root);
        ::unsetenv("HARBOR_RESOLV_CONF");
    }
    void NameServers(const std::string& text) {
        std::string path = root + "/resolv.conf";
        std::ofstream(path) << text;
        ::setenv("HARBOR_RESOLV_CONF", path.c_str(), 1);
    }

    std::string root;
    std::string body;
    std::shared_ptr<SiteContext> site = std::make_shared<SiteContext>();
    SpoolWatcherContext context{site};
};

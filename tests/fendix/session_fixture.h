// A lab session against one fake server that plays both peers, FGIS under
// "/fgis/" and the lab server's API under "/lab/api/", reached through the
// real HTTP client, so that a test sees on the server exactly what the
// session sent. Fixtures derive from it, call its SetUp first and add the
// headers, profile folder or routes they need.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fakes/http_server.h"
#include "fendix/session/session.h"
#include "net/http_client.h"

namespace orvane::fendix {

class SessionOverFakeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = fakes::HttpServer::start();
    session_.fgis_base = server_->base_url() + "/fgis/";
    session_.api = server_->base_url() + "/lab/api/";
    // A proxy set on the machine must not stand between the test and its
    // server on 127.0.0.1.
    auto client = net::HttpClient::create({.proxy_from_environment = false});
    ASSERT_TRUE(client) << client.error().message();
    session_.client = *client;
  }

  // The routes of a derived fixture use its own members, which are gone before
  // this base is destroyed: the server's threads must stop first.
  void TearDown() override { server_.reset(); }

  std::unique_ptr<fakes::HttpServer> server_;
  Session session_;
};

}  // namespace orvane::fendix

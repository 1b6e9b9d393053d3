// Enrolment and sign-in over a real TLS connection.
#include <gtest/gtest.h>

#include <thread>

#include "vornsrv/auth.h"
#include "vornsrv/codes.h"
#include "vornsrv/testing/backends.h"
#include "vornsrv/testing/testkit.h"

namespace vornsrv {
namespace {

using namespace vornsrv::testing;
namespace crypt = tovel::crypt;

crypt::PKey NewKey() {
  auto k = crypt::NewSigningKey();
  EXPECT_TRUE(k);
  return std::move(*k);
}

TEST(RawField1, CutsTheSubMessageBytesAsSent) {
  proto::Signin s;
  s.mutable_data()->set_keyid(7);
  s.set_sign("sig");
  std::string wire = s.SerializeAsString();
  auto raw = RawField1(wire);
  ASSERT_TRUE(raw);
  // Equal only if the bytes are cut without the field's own tag and length.
  EXPECT_EQ(*raw, s.data().SerializeAsString());
  // Field 1 twice, truncated input, and a wrong wire type are refused.
  EXPECT_FALSE(RawField1(wire + wire));
  // Three bytes hold the tag, the length and one byte of content, so the announced length runs
  // past the end.
  EXPECT_FALSE(RawField1(wire.substr(0, 3)));
  // 0x08 is field number 1 with wire type 0, a varint, where a length-delimited field is required.
  EXPECT_FALSE(RawField1(std::string("\x08\x01", 2)));
  // The walk ends normally at position 0, and the refusal comes from having found no field 1.
  EXPECT_FALSE(RawField1(""));
}

class Signup : public OnEveryBackend {};

// Takes one user through the whole path on a single connection: code, enrolment, sign-in, a
// request that needs sign-in, and a second sign-in that is refused.
TEST_P(Signup, EnrolsAndSignsIn) {
  TestServer srv{Options()};
  std::string code = srv.AddUser("ann@example.org", "Ann", "laptop");
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto key = NewKey();
  auto c = srv.Connect();
  proto::SignupRes up;
  ASSERT_EQ(c->Call(MakeSignup(key, code, Now()), up), kOk);
  EXPECT_TRUE(up.has_h());
  EXPECT_EQ(up.keyid(), 1u);
  EXPECT_EQ(up.accid(), 1u);
  EXPECT_EQ(up.email(), "ann@example.org");

  // The key moves into the identity here, so no signup can be built from it afterwards.
  Identity id{std::move(key), up.keyid(), up.accid()};
  proto::SigninRes in;
  ASSERT_EQ(c->Call(MakeSignin(id, Now()), in), kOk);
  EXPECT_EQ(in.nickname(), "Ann");
  EXPECT_EQ(in.label(), "laptop");
  EXPECT_EQ(c->Call<proto::GetStatfsRes>(proto::GetStatfs()), kOk);  // signed in: served
  EXPECT_EQ(c->Signin(id, Now()), refusal::kAlreadySignedIn);
}

// Sends a series of refused signups for one code over one connection, then shows that the code
// still works. This holds the rule that only a successful enrolment uses a code up.
TEST_P(Signup, RefusalsLeaveTheCodeUsable) {
  TestServer srv{Options()};
  std::string code = srv.AddUser("bob@example.org");
  auto key = NewKey();
  auto other = NewKey();
  auto c = srv.Connect();

  proto::Signup badSig = MakeSignup(key, code, Now());
  // A flipped bit keeps the length, so the refusal has to come from the verification and not from
  // the size check.
  badSig.mutable_sign()->at(10) ^= 1;
  proto::Signup wrongKey = MakeSignup(key, code, Now());  // signed by another key than it carries
  wrongKey.set_sign(MakeSignup(other, code, Now()).sign());
  proto::Signup shortSig = MakeSignup(key, code, Now());
  shortSig.mutable_sign()->resize(63);
  proto::Signup badKey = MakeSignup(key, code, Now());
  // This breaks the signature too, but ServeSignup parses the key before it verifies, so the
  // answer is kBadPublicKey.
  badKey.mutable_data()->set_publickey("not a key");
  std::string otherCode = code;
  // Swaps one digit for another valid one, so the code keeps its form and is merely unknown.
  otherCode[0] = otherCode[0] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    proto::Signup req;
    int32_t code;
  } cases[] = {
      {"bad signature", badSig, refusal::kBadSignature},
      {"signed by another key", wrongKey, refusal::kBadSignature},
      {"short signature", shortSig, refusal::kBadSignature},
      {"not a public key", badKey, refusal::kBadPublicKey},
      {"time 6 minutes old", MakeSignup(key, code, Now() - 360), refusal::kStaleTime},
      {"time 6 minutes ahead", MakeSignup(key, code, Now() + 360), refusal::kStaleTime},
      {"unknown code", MakeSignup(key, otherCode, Now()), refusal::kBadCode},
      {"empty code", MakeSignup(key, "", Now()), refusal::kBadCode},
  };
  // The connection is shared on purpose: a refusal must not close it. The header is present each
  // time, while the zero key id shows that the rest of the answer was left unfilled.
  for (auto& tc : cases) {
    proto::SignupRes res;
    EXPECT_EQ(c->Call(tc.req, res), tc.code) << tc.name;
    EXPECT_TRUE(res.has_h()) << tc.name;
    EXPECT_EQ(res.keyid(), 0u) << tc.name;
  }
  // After all that the code still enrols, once.
  EXPECT_EQ(c->Call<proto::SignupRes>(MakeSignup(key, code, Now() - 290)), kOk);
  // A valid request from a second key, refused only because the code is now used up.
  EXPECT_EQ(c->Call<proto::SignupRes>(MakeSignup(other, code, Now())), refusal::kBadCode);
}

TEST_P(Signup, ExpiredCodeAndLabelledCode) {
  TestServer srv{Options()};
  srv.AddUser("cy@example.org", "Cy");
  // Seven days are 604800 seconds. This code is dated one second beyond that and is refused; the
  // next is 60 seconds short of it, which leaves the test time to run.
  std::string expired = srv.AddCode("cy@example.org", "old", Now() - 7 * 24 * 3600 - 1);
  std::string fresh = srv.AddCode("cy@example.org", "phone", Now() - 7 * 24 * 3600 + 60);
  auto key = NewKey();
  auto c = srv.Connect();
  EXPECT_EQ(c->Call<proto::SignupRes>(MakeSignup(key, expired, Now())), refusal::kBadCode);
  proto::SignupRes up;
  ASSERT_EQ(c->Call(MakeSignup(key, fresh, Now()), up), kOk);
  Identity id{std::move(key), up.keyid(), up.accid()};
  proto::SigninRes in;
  ASSERT_EQ(c->Call(MakeSignin(id, Now()), in), kOk);
  // The label comes from the code that was used, the nickname from the account.
  EXPECT_EQ(in.label(), "phone");
  EXPECT_EQ(in.nickname(), "Cy");
}

// The account keeps its first device's key check and announces it at every
// sign-in; a later enrolment with another one is refused and leaves its code
// usable; one without any (an older client) is taken as before.
TEST_P(Signup, TheFirstKeyCheckIsTheAccountsAndOthersAreRefused) {
  TestServer srv{Options()};
  const std::string mine(32, 'a'), other(32, 'b');
  std::string code = srv.AddUser("kit@example.org", "Kit");
  auto c = srv.Connect();
  // Enrols a new key with the given code and check, expects want, and returns the key check that
  // the following sign-in announces, or "refused" when no enrolment was wanted.
  auto enrol = [&](const std::string& withCode, const std::string& check, int32_t want) {
    auto key = NewKey();
    proto::SignupRes up;
    EXPECT_EQ(srv.Connect()->Call(MakeSignup(key, withCode, Now(), check), up), want);
    if (want != kOk) return std::string("refused");
    proto::SigninRes in;
    // The sign-in gets a connection of its own, so the check it returns must come from the store.
    EXPECT_EQ(srv.Connect()->Call(MakeSignin(Identity{std::move(key), up.keyid(), up.accid()}, Now()), in), kOk);
    return in.keycheck();
  };
  EXPECT_EQ(enrol(code, mine, kOk), mine);
  std::string second = srv.AddCode("kit@example.org", "phone", Now());
  EXPECT_EQ(enrol(second, other, refusal::kKeyMismatch), "refused");
  // Refused by its length in ServeSignup, before the store is asked about the code.
  EXPECT_EQ(enrol(second, std::string(31, 'a'), refusal::kBadRequest), "refused");
  EXPECT_EQ(enrol(second, mine, kOk), mine) << "the refused code was not used up";
  EXPECT_EQ(enrol(srv.AddCode("kit@example.org", "old", Now()), "", kOk), mine);

  // An account whose first key came without a check gets none later: its
  // data may be sealed with that key's content key, whatever it is.
  std::string oldFirst = srv.AddUser("lee@example.org");
  EXPECT_EQ(enrol(oldFirst, "", kOk), "");
  // The enrolment succeeds although it brings a check, but sign-in still announces none.
  EXPECT_EQ(enrol(srv.AddCode("lee@example.org", "new", Now()), mine, kOk), "");
}

class Signin : public OnEveryBackend {};

TEST_P(Signin, Refusals) {
  TestServer srv{Options()};
  Identity id = srv.Enrol("dee@example.org");
  // The key id exists, so the lookup succeeds and the refusal comes from verifying against the
  // stored key.
  Identity stranger{NewKey(), id.keyId, id.accId};  // claims the key id without the key

  proto::Signin badSig = MakeSignin(id, Now());
  badSig.mutable_sign()->at(40) ^= 0x80;
  // ServeSignin looks the key id up before it verifies, so the answer is kUnknownKey although the
  // signature matches the bytes sent.
  proto::Signin unknown;  // properly signed, for a key id that does not exist
  unknown.mutable_data()->set_keyid(99);
  *unknown.mutable_data()->mutable_time() = Stamp(Now());
  // The key id and time must be set before this, as the signature covers the serialised data.
  auto sig = crypt::Sign(crypt::AsBytes(unknown.data().SerializeAsString()), id.key.get());
  ASSERT_TRUE(sig);
  unknown.set_sign(std::string(sig->begin(), sig->end()));
  struct Case {
    const char* name;
    proto::Signin req;
    int32_t code;
  } cases[] = {
      {"bad signature", badSig, refusal::kBadSignature},
      {"another key", MakeSignin(stranger, Now()), refusal::kBadSignature},
      {"stale", MakeSignin(id, Now() - 310), refusal::kStaleTime},
      {"ahead", MakeSignin(id, Now() + 310), refusal::kStaleTime},
      {"unknown key id", unknown, refusal::kUnknownKey},
  };
  // The stale and ahead cases lie 310 seconds away, 10 outside the window, so the ahead case must
  // be served within 10 seconds or it would become acceptable.
  for (auto& tc : cases) {
    auto c = srv.Connect();
    EXPECT_EQ(c->Call<proto::SigninRes>(tc.req), tc.code) << tc.name;
    // A refused sign-in must leave the connection unsigned, so an ordinary request is still turned
    // away.
    EXPECT_EQ(c->Call<proto::GetStatfsRes>(proto::GetStatfs()), refusal::kNotSignedIn) << tc.name;
  }
}

TEST_P(Signin, ReplayIsRefused) {
  TestServer srv{Options()};
  Identity id = srv.Enrol("eve@example.org");
  proto::Signin s = MakeSignin(id, Now());
  EXPECT_EQ(srv.Connect()->Call<proto::SigninRes>(s), kOk);
  // The same bytes arrive on a new connection, so the memory of used sign-ins cannot belong to the
  // connection.
  EXPECT_EQ(srv.Connect()->Call<proto::SigninRes>(s), refusal::kReplay);
  // One second more changes the signed data and so its digest; plain Now() could fall in the same
  // second as the first message and be a replay itself.
  EXPECT_EQ(srv.Connect()->Signin(id, Now() + 1), kOk);  // a fresh one is fine
}

TEST_P(Signin, ServerClockDecides) {
  TestServer srv{Options()};
  Identity id = srv.Enrol("fay@example.org");
  srv.ShiftClock(600);
  // The client's time is now 600 seconds behind the server's, twice the window.
  EXPECT_EQ(srv.Connect()->Signin(id, Now()), refusal::kStaleTime);
  // 590 of the 600 seconds are made up, leaving a difference of 10.
  EXPECT_EQ(srv.Connect()->Signin(id, Now() + 590), kOk);
}

class Gate : public OnEveryBackend {};

TEST_P(Gate, OnlyPingSignupSigninBeforeSignin) {
  TestServer srv{Options()};
  auto c = srv.Connect();
  proto::Pong pong;
  ASSERT_EQ(c->Call(proto::Ping(), pong), kOk);
  EXPECT_TRUE(pong.has_h());
  EXPECT_GT(pong.time().seconds(), 0);

  proto::NewNode nn;
  nn.set_path("/x");
  nn.set_mode(0x81a4);
  proto::Read rd;
  rd.set_inode(1);
  rd.set_count(1);
  proto::Write wr;
  wr.set_inode(1);
  wr.add_blocks()->set_data(std::string(32, 'x'));
  // A create, a read and a write stand in for the requests that need a sign-in.
  const google::protobuf::Message* reqs[] = {&nn, &rd, &wr};
  for (auto* r : reqs) {
    proto::Pong any;  // every response starts with its header
    EXPECT_EQ(c->Call(*r, any), refusal::kNotSignedIn) << r->GetTypeName();
  }
  // An unknown function and an undecodable Signup are refusals; the connection stays.
  proto::Packet p;
  // The id is chosen by hand so that the answer can be checked to carry it back.
  p.set_id(1000);
  p.set_funchash(12345);
  c->SendPacket(p);
  auto r = c->Receive();
  ASSERT_TRUE(r);
  proto::Pong h;
  ASSERT_TRUE(h.ParseFromString(r->data()));
  EXPECT_EQ(r->id(), 1000u);
  EXPECT_EQ(h.h().code(), refusal::kUnknownFunction);
  p.set_funchash(tovel::FuncHashOfName("Signup"));
  // Each byte has its continuation bit set, so the first varint never ends and the parse fails.
  p.set_data("\xff\xff\xff");
  c->SendPacket(p);
  r = c->Receive();
  ASSERT_TRUE(r && h.ParseFromString(r->data()));
  EXPECT_EQ(h.h().code(), refusal::kBadRequest);
  EXPECT_EQ(c->Call<proto::Pong>(proto::Ping()), kOk);
}

TEST_P(Gate, BadFramesCloseOnlyThatConnection) {
  TestServer srv{Options()};
  auto keep = srv.Connect();
  auto c = srv.Connect();
  const uint8_t junk[] = {0, 0, 0, 3, 0xff, 0xff, 0xff};  // a frame that is no Packet
  ASSERT_TRUE(c->stream().Write(junk));
  EXPECT_FALSE(c->Receive());
  auto big = srv.Connect();
  // As a big-endian length this is 9437184, nine times the filler below.
  const uint8_t huge[] = {0x00, 0x90, 0x00, 0x00};  // announces 9 MiB
  ASSERT_TRUE(big->stream().Write(huge));
  std::string filler(1 << 20, 'a');
  // The server may close before all nine are sent, so a failed write ends the loop and is no
  // failure of the test; what counts is that no answer comes.
  for (int i = 0; i < 9; ++i)
    if (!big->stream().Write(tovel::crypt::AsBytes(filler))) break;
  EXPECT_FALSE(big->Receive());
  EXPECT_EQ(keep->Call<proto::Pong>(proto::Ping()), kOk);
}

TEST_P(Gate, ConnectionsThatDoNotSignInAreClosed) {
  ServerOptions opts;
  opts.signinTimeout = std::chrono::milliseconds(500);
  TestServer srv(Options(opts));
  Identity id = srv.Enrol("gil@example.org");
  auto idle = srv.Connect();
  auto signedIn = srv.Connect();
  ASSERT_EQ(signedIn->Signin(id, Now()), kOk);
  // Pings do not keep an unsigned connection alive.
  for (int i = 0; i < 4; ++i) {
    // Four rounds take about a second, twice the timeout. A ping that fails earlier means the
    // connection is already closed, which is the wanted outcome.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (idle->Call<proto::Pong>(proto::Ping()) != kOk) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_NE(idle->Call<proto::Pong>(proto::Ping()), kOk);
  // It is older than the timeout as well, so only having signed in keeps it open.
  EXPECT_EQ(signedIn->Call<proto::Pong>(proto::Ping()), kOk);
}

TEST_P(Gate, ConnectionCountIsBounded) {
  ServerOptions opts;
  opts.maxConnections = 2;
  TestServer srv(Options(opts));
  auto a = srv.Connect();
  auto b = srv.Connect();
  // The answered pings prove that the server holds both connections before the third is tried.
  ASSERT_EQ(a->Call<proto::Pong>(proto::Ping()), kOk);
  ASSERT_EQ(b->Call<proto::Pong>(proto::Ping()), kOk);
  ::setenv("SSL_CERT_FILE", srv.ca().c_str(), 1);
  EXPECT_FALSE(tovel::TlsDial("127.0.0.1:" + std::to_string(srv.port()), ""));
  // Closing one makes room for the connection dialled below.
  a.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server reaps the closed one
  EXPECT_EQ(srv.Connect()->Call<proto::Pong>(proto::Ping()), kOk);
}

VORN_ON_EVERY_BACKEND(Signup);
VORN_ON_EVERY_BACKEND(Signin);
VORN_ON_EVERY_BACKEND(Gate);

}  // namespace
}  // namespace vornsrv

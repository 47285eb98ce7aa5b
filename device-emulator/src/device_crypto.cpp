// Encryption, decryption, digests, signatures and verification.
#include "device.h"

namespace emu {

namespace {

constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

// An absent out_capacity means no limit. A present 0 lets only empty output through.
uint32_t Capacity(const zerv::Request& q) { return q.has_out_capacity() ? q.out_capacity() : kUnlimited; }

}  // namespace

// Returns false for a length query and for a too-small buffer. Callers use that to keep their
// operation alive for the retry. Example: a 32-byte result with capacity 16 sets
// CKR_BUFFER_TOO_SMALL and out_len 32, and no data.
bool DeliverOutput(const zerv::Request& q, zerv::Response& r, const Bytes& out)
{
    if (q.length_only()) {
        r.set_out_len(static_cast<uint32_t>(out.size()));
        return false;
    }
    if (out.size() > Capacity(q)) {
        r.set_rv(CKR_BUFFER_TOO_SMALL);
        r.set_out_len(static_cast<uint32_t>(out.size()));
        return false;
    }
    r.set_data(ToString(out));
    return true;
}

// The checks run in a fixed order, so an already active operation is refused before the mechanism
// or key is looked at. `op` itself is never changed here.
Object* Device::KeyToStart(const Req& q, Rsp& r, const ActiveOp& op, uint32_t usage)
{
    if (op) {
        r.set_rv(CKR_OPERATION_ACTIVE);
        return nullptr;
    }
    if (!q.has_mechanism()) {
        r.set_rv(CKR_MECHANISM_INVALID);
        return nullptr;
    }
    Object* key = FindObject(q.handle());
    if (!key) {
        r.set_rv(CKR_KEY_HANDLE_INVALID);
        return nullptr;
    }
    if (!key->Bool(usage)) {
        r.set_rv(CKR_KEY_FUNCTION_NOT_PERMITTED);
        return nullptr;
    }
    return key;
}

// The operation's fields are filled only after MakeCryptOp succeeds. A refused init therefore
// leaves `op` inactive, and its part stays Open until the first data call.
void Device::CryptInit(const Req& q, Rsp& r, Cipher cipher)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    const bool encrypt = cipher == Cipher::Encrypt;
    ActiveOp& op = encrypt ? s->encrypt : s->decrypt;
    Object* key = KeyToStart(q, r, op, encrypt ? CKA_ENCRYPT : CKA_DECRYPT);
    if (!key)
        return;
    std::unique_ptr<CryptOp> impl;
    uint32_t rv = MakeCryptOp(MechFrom(q), *key, cipher, impl);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    op.crypt = std::move(impl);
    op.mechanism = q.mechanism().type();
    op.key = q.handle();
}

// The data goes through a clone of the running cipher, so a length query or a too-small buffer
// leaves op.crypt untouched. Example: a single-part call asking for the length and then calling
// again gets the same output both times.
void Device::Crypt(const Req& q, Rsp& r, Cipher cipher, Stage stage)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    ActiveOp& op = cipher == Cipher::Encrypt ? s->encrypt : s->decrypt;
    if (!op.crypt) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    if (op.Mixes(stage)) {
        op.Reset();  // single-part and multi-part calls never mix; the refused call ends the operation
        r.set_rv(CKR_OPERATION_ACTIVE);
        return;
    }
    std::unique_ptr<CryptOp> work = op.crypt->Clone();
    Bytes out, tail;
    uint32_t rv = CKR_OK;
    // A final step carries no data; it only flushes what the cipher still holds.
    if (stage != Stage::Final)
        rv = work->Update(ToBytes(q.data()), out);
    if (rv == CKR_OK && stage != Stage::Update) {
        rv = work->Final(tail);
        out.insert(out.end(), tail.begin(), tail.end());
    }
    if (rv != CKR_OK) {
        op.Reset();
        r.set_rv(rv);
        return;
    }
    // This is set before delivery, so even a length query commits the operation to single-part or
    // multi-part calls.
    op.Begin(stage);
    if (!DeliverOutput(q, r, out))
        return;  // length query or buffer too small: the operation stays as it was
    // An update keeps the advanced clone for the next call. A single-part call or a final step
    // ends the operation.
    if (stage == Stage::Update)
        op.crypt = std::move(work);
    else
        op.Reset();
}

void Device::DigestInit(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    // Only the mechanism type is used; digests take no key and no parameters here.
    if (s->digest) {
        r.set_rv(CKR_OPERATION_ACTIVE);
        return;
    }
    if (!q.has_mechanism()) {
        r.set_rv(CKR_MECHANISM_INVALID);
        return;
    }
    uint32_t rv = MakeDigestOp(q.mechanism().type(), s->digest.digest);
    if (rv != CKR_OK)
        r.set_rv(rv);
    else
        s->digest.mechanism = q.mechanism().type();
}

void Device::DigestUpdate(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!s->digest.digest) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    // The update works in place: there is no output to deliver, so nothing has to survive a retry.
    uint32_t rv = s->digest.digest->Update(ToBytes(q.data()));
    if (rv != CKR_OK) {
        s->digest.Reset();
        r.set_rv(rv);
    }
}

// Feeds the key's CKA_VALUE bytes into the running digest, between updates, as if they were data.
void Device::DigestKey(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!s->digest.digest) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    // A key that cannot be digested ends the operation, as a failed update does.
    Object* key = FindObject(q.handle());
    if (!key) {
        s->digest.Reset();
        r.set_rv(CKR_KEY_HANDLE_INVALID);
        return;
    }
    // Only secret keys that hold a value can be digested.
    if (key->Ulong(CKA_CLASS) != CKO_SECRET_KEY || !key->Has(CKA_VALUE)) {
        s->digest.Reset();
        r.set_rv(CKR_KEY_INDIGESTIBLE);
        return;
    }
    s->digest.digest->Update(*key->Get(CKA_VALUE));
}

void Device::DigestFinal(const Req& q, Rsp& r)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!s->digest.digest) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    Bytes out;
    // Finishing a clone keeps the running digest able to finish again after a length query or a
    // too-small buffer. The digest is reset only once the bytes are delivered.
    uint32_t rv = s->digest.digest->Clone()->Final(out);
    if (rv != CKR_OK) {
        s->digest.Reset();
        r.set_rv(rv);
        return;
    }
    if (DeliverOutput(q, r, out))
        s->digest.Reset();
}

// Sign and verify both keep their state in the `sign` member of their own ActiveOp.
void Device::SignVerifyInit(const Req& q, Rsp& r, Signature side)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    const bool sign = side == Signature::Sign;
    ActiveOp& op = sign ? s->sign : s->verify;
    Object* key = KeyToStart(q, r, op, sign ? CKA_SIGN : CKA_VERIFY);
    if (!key)
        return;
    std::unique_ptr<SignOp> impl;
    uint32_t rv = MakeSignOp(MechFrom(q), *key, side, impl);
    if (rv != CKR_OK) {
        r.set_rv(rv);
        return;
    }
    op.sign = std::move(impl);
    op.mechanism = q.mechanism().type();
    op.key = q.handle();
}

void Device::SignVerifyUpdate(const Req& q, Rsp& r, Signature side)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    ActiveOp& op = side == Signature::Sign ? s->sign : s->verify;
    if (!op.sign) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    if (op.Mixes(Stage::Update)) {
        op.Reset();
        r.set_rv(CKR_OPERATION_ACTIVE);
        return;
    }
    // The update runs in place, unlike Sign, because no output depends on it.
    uint32_t rv = op.sign->Update(ToBytes(q.data()));
    if (rv != CKR_OK) {
        op.Reset();
        r.set_rv(rv);
    } else {
        op.Begin(Stage::Update);
    }
}

void Device::Sign(const Req& q, Rsp& r, Stage stage)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!s->sign.sign) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    if (s->sign.Mixes(stage)) {
        s->sign.Reset();
        r.set_rv(CKR_OPERATION_ACTIVE);
        return;
    }
    // Cloned for the same retry reason as Crypt. A single-part call feeds q.data() first; a final
    // step signs only what the updates gave.
    std::unique_ptr<SignOp> work = s->sign.sign->Clone();
    uint32_t rv = stage == Stage::Final ? CKR_OK : work->Update(ToBytes(q.data()));
    Bytes sig;
    if (rv == CKR_OK)
        rv = work->Sign(sig);
    if (rv != CKR_OK) {
        s->sign.Reset();
        r.set_rv(rv);
        return;
    }
    s->sign.Begin(stage);
    if (DeliverOutput(q, r, sig))
        s->sign.Reset();
}

// Verify works on the operation itself, has no length query, and ends the operation whatever the
// outcome. The result of Verify becomes the response's rv.
void Device::Verify(const Req& q, Rsp& r, Stage stage)
{
    Session* s = FindSession(q, r);
    if (!s)
        return;
    if (!s->verify.sign) {
        r.set_rv(CKR_OPERATION_NOT_INITIALIZED);
        return;
    }
    if (s->verify.Mixes(stage)) {
        s->verify.Reset();
        r.set_rv(CKR_OPERATION_ACTIVE);
        return;
    }
    uint32_t rv = CKR_OK;
    Bytes sig;
    // In a final step, data is the signature. In a single-part call, data is the message and data2
    // the signature.
    if (stage == Stage::Final) {
        sig = ToBytes(q.data());
    } else {
        rv = s->verify.sign->Update(ToBytes(q.data()));
        sig = ToBytes(q.data2());
    }
    if (rv == CKR_OK)
        rv = s->verify.sign->Verify(sig);
    s->verify.Reset();
    r.set_rv(rv);
}

}  // namespace emu

// One device call: encode the request, exchange it over the slot's transport
// under the device lock, decode the response. Every local failure becomes a
// value of Response field 1, so callers need no second error path.

#include "context.h"

#include "codec.h"
#include "transport.h"

#include <cstdio>
#include <exception>
#include <memory>

void CContext::CallFunction(const zerv_Request& request, zerv_Response& response, bool resetResponse)
{
    // One heap buffer carries both ways: Exchange writes the encoded request from it and reads the
    // answer back into the same bytes, so the request is gone once the exchange has run.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMessageBufferSize]);
    pb_ostream_t output = pb_ostream_from_buffer(buffer.get(), kMessageBufferSize);
    if (!pb_encode(&output, zerv_Request_fields, &request)) {
        const char* error = output.errmsg;
        if (error) {
            log(ostra::LOG_ERROR, error);
            // nanopb reports "stream full" when the encoded request does not fit in
            // kMessageBufferSize, so an oversized request is told apart from other encoding
            // failures.
            response.rv = std::string(error) == "stream full" ? CKR_DATA_LEN_RANGE : CKR_FUNCTION_FAILED;
        } else {
            log(ostra::LOG_ERROR, "function encoding failed");
            response.rv = CKR_FUNCTION_FAILED;
        }
        return;
    }

    // RejectAnswer needs the slot the answer came from, which must be read before Exchange moves
    // m_currentSlot to kSlotDone.
    const int32_t slot = m_currentSlot;  // the exchange resets the current slot
    uint32_t received = Exchange(buffer.get(), kMessageBufferSize, static_cast<uint32_t>(output.bytes_written));
    // Zero covers every exchange failure: no transport for the slot, an exception, no bytes read,
    // or an answer longer than the buffer.
    if (received == 0) {
        log(ostra::LOG_ERROR, "no response from transport.");
        response.rv = CKR_FUNCTION_FAILED;
        return;
    }

    pb_istream_t input = pb_istream_from_buffer(buffer.get(), received);
    if (resetResponse)
        response = zerv_Response_init_zero;
    if (!pb_decode(&input, zerv_Response_fields, &response)) {
        log(ostra::LOG_ERROR, input.errmsg ? input.errmsg : "function decoding failed");
        response.rv = CKR_FUNCTION_FAILED;
        // Only a decoding failure resynchronises the link; an empty exchange has nothing left to
        // reject.
        RejectAnswer(slot);
    }
}

void CContext::RejectAnswer(int32_t slot)
{
    // The exchange is over and its lock released; the slot's transport is
    // only touched under the device lock.
    ostra::CTransport* transport = SlotTransport(slot);
    if (!transport)
        return;
    // Taken again because Exchange released the device lock before returning.
    LockDevice();
    try {
        transport->answerRejected();
    } catch (const std::exception& e) {
        log(ostra::LOG_ERROR, e.what());
    }
    UnlockDevice();
}

uint32_t CContext::Exchange(uint8_t* buffer, uint32_t capacity, uint32_t length)
{
    // m_slots is keyed from 0, so kNoSlot (-1) finds no transport and the call returns 0 without
    // touching a device.
    ostra::CTransport* transport = SlotTransport(m_currentSlot);
    if (!transport) {
        log(ostra::LOG_ERROR, "Port not found");
        return 0;
    }
    LockDevice();
    try {
        int count;
        // Any exception, of any type, releases the device lock before it leaves; std::exception is
        // then logged below and turned into 0.
        try {
            if (!transport->isOpen())
                transport->open();
            transport->write(buffer, length);
            count = transport->read(buffer, capacity);
            // No message is longer than the buffer: cut to it, an answer
            // could pass for a shorter one. The rest is dropped with the
            // next request.
            if (count > 0 && transport->answerLeftUnread()) {
                log(ostra::LOG_ERROR, "answer longer than the message buffer");
                count = 0;
            }
        } catch (...) {
            UnlockDevice();
            throw;
        }
        UnlockDevice();
        // Only a completed exchange moves the current slot to kSlotDone; on failure it keeps the
        // slot that was chosen.
        m_currentSlot = kSlotDone;
        // A negative count from read becomes 0, the same failure value the callers test for.
        return count > 0 ? static_cast<uint32_t>(count) : 0;
    } catch (const std::exception& e) {
        log(ostra::LOG_ERROR, e.what());
        return 0;
    }
}

CK_RV CContext::EncodeMechanism(zerv_Mechanism& out, CK_MECHANISM_PTR mechanism, void* scratch)
{
    logf(ostra::LOG_DEBUG, "Mechanism: 0x%08lx", static_cast<unsigned long>(mechanism->mechanism));
    // The ByteRange behind scratch must outlive the device call, because BindBytes leaves the
    // message field pointing into it.
    auto* data = static_cast<ByteRange*>(scratch);
    out = zerv_Mechanism_init_zero;
    out.type = static_cast<uint32_t>(mechanism->mechanism);
    switch (mechanism->mechanism) {
    case CKM_RSA_PKCS_OAEP: {
        // The parameter block must be exactly CK_RSA_PKCS_OAEP_PARAMS in size; a shorter or longer
        // block is refused before it is read.
        if (mechanism->ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS) || !mechanism->pParameter)
            return CKR_ARGUMENTS_BAD;
        auto* params = static_cast<const CK_RSA_PKCS_OAEP_PARAMS*>(mechanism->pParameter);
        out.has_oaep = true;
        out.oaep.hash_algorithm = static_cast<uint32_t>(params->hashAlg);
        out.oaep.mgf = static_cast<uint32_t>(params->mgf);
        out.oaep.has_source = true;
        out.oaep.source = static_cast<uint32_t>(params->source);
        // Pointer and length must agree: data with length 0, or length 4 with a null pointer, is
        // CKR_ARGUMENTS_BAD.
        if (params->pSourceData) {
            if (params->ulSourceDataLen == 0)
                return CKR_ARGUMENTS_BAD;
            out.oaep.has_source_length = true;
            out.oaep.source_length = static_cast<uint32_t>(params->ulSourceDataLen);
            *data = ByteRange{static_cast<const uint8_t*>(params->pSourceData), params->ulSourceDataLen};
            BindBytes(out.oaep.source_bytes, data);
        } else if (params->ulSourceDataLen != 0) {
            return CKR_ARGUMENTS_BAD;
        }
        return CKR_OK;
    }
    case CKM_ECDH1_DERIVE: {
        // The same exact-size rule applies to CK_ECDH1_DERIVE_PARAMS.
        if (mechanism->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS) || !mechanism->pParameter)
            return CKR_ARGUMENTS_BAD;
        auto* params = static_cast<const CK_ECDH1_DERIVE_PARAMS*>(mechanism->pParameter);
        out.has_ecdh = true;
        out.ecdh.kdf = static_cast<uint32_t>(params->kdf);
        if (params->pPublicData) {
            if (params->ulPublicDataLen == 0)
                return CKR_ARGUMENTS_BAD;
            *data = ByteRange{params->pPublicData, params->ulPublicDataLen};
            BindBytes(out.ecdh.public_bytes, data);
        }
        return CKR_OK;
    }
    default: SetMechanismWithLength(out, mechanism); return CKR_OK;
    }
}

/* A shared object built like the capture plug-in: it links the library and
 * exports one function of its own, which pulls in every part of it. */
#include <librtmp/rtmp.h>

__attribute__((visibility("default"))) int librtmp_export_probe(void) {
    RTMP* r = RTMP_Create();
    AMFPropList list;
    int n = 0;

    RTMP_SetDefaults(r);
    n += AMF_Decode(&list, "", 0, 0);
    n += RTMP_ServerHandshake(r);
    n += RTMP_ReadPacket(r, &r->m_writePacket);
    RTMP_Log(RTMP_LOGDEBUG, "probe");
    RTMP_Close(r);
    return n;
}

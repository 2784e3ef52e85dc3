/* The public header compiles as strict C99, with its layout checks. */
#include "qv.h"

int main(void)
{
	qv_frame f = { 0, 0, 0, 0, 0, 0 };
	spp_header h = { SPP_MAGIC, 0, 0, 0, QV_MSG_PING, 0, 0 };
	return f.width + h.data_size;
}

/* The COM-style binary interface of Quenlor, for C99 and C++ clients: the
 * runtime (<quenlor/com_runtime.h>: BSTR, VARIANT, SAFEARRAY, IUnknown,
 * IDispatch, IClassFactory, type descriptions, activation) and the
 * component's `_Users` interface (<quenlor/com_users.h>). Link against
 * libquenlor_com.so only.
 */
#ifndef QUENLOR_QUENLOR_COM_H_
#define QUENLOR_QUENLOR_COM_H_

#include "com_runtime.h"
#include "com_users.h"

#endif /* QUENLOR_QUENLOR_COM_H_ */

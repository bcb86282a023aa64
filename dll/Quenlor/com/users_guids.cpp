// The component's GUIDs as the C header exports them, defined from the
// interface table. Built into libquenlor_com.so beside the runtime's own
// GUIDs, so that clients need no more than that library to name the class.
#include "dll/Quenlor/com/users_interface.h"
#include "quenlor/com_users.h"

extern "C" {

const GUID LIBID_Quenlor = quenlor::com_server::kLibrary.libid;
const CLSID CLSID_Users = quenlor::com_server::kUsersClass.clsid;
const IID IID__Users = quenlor::com_server::kUsersInterface.iid;

}  // extern "C"

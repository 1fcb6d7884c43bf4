/* A second pointer on the X display, for two players on one screen:
 *
 *   second_pointer create          makes a master pointer "second" (and its
 *                                  keyboard); prints the pointer's device id
 *   second_pointer move ID WIN X Y  puts that pointer at X, Y of window WIN
 *   second_pointer remove ID       removes it again
 *
 * Status 0, or 1 with a line on standard error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

static int master_id(Display* d, const char* name)
{
    int n = 0, id = -1;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllMasterDevices, &n);
    for (int i = 0; i < n; ++i)
        if (info[i].use == XIMasterPointer && strcmp(info[i].name, name) == 0)
            id = info[i].deviceid;
    XIFreeDeviceInfo(info);
    return id;
}

int main(int argc, char** argv)
{
    Display* d = XOpenDisplay(NULL);
    int opcode, event, error, major = 2, minor = 2;
    if (!d || !XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
        fputs("second_pointer: no display with XInput 2\n", stderr);
        return 1;
    }
    if (argc == 2 && strcmp(argv[1], "create") == 0) {
        XIAddMasterInfo add = {XIAddMaster, "second", True, True};
        XIChangeHierarchy(d, (XIAnyHierarchyChangeInfo*)&add, 1);
        XSync(d, False);
        const int id = master_id(d, "second pointer");
        if (id < 0) {
            fputs("second_pointer: the master pointer was not made\n", stderr);
            return 1;
        }
        printf("%d\n", id);
    } else if (argc == 6 && strcmp(argv[1], "move") == 0) {
        XIWarpPointer(d, atoi(argv[2]), None, (Window)strtoul(argv[3], NULL, 0), 0, 0, 0, 0, atof(argv[4]),
                      atof(argv[5]));
        XSync(d, False);
    } else if (argc == 3 && strcmp(argv[1], "remove") == 0) {
        XIRemoveMasterInfo rm = {XIRemoveMaster, atoi(argv[2]), XIFloating, 0, 0};
        XIChangeHierarchy(d, (XIAnyHierarchyChangeInfo*)&rm, 1);
        XSync(d, False);
    } else {
        fputs("usage: second_pointer create | move ID WINDOW X Y | remove ID\n", stderr);
        return 1;
    }
    XCloseDisplay(d);
    return 0;
}

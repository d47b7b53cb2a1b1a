// The route table. Screen code loads on demand; once the first screen is up the rest is fetched
// in the background while the browser is idle.
import { lazy, Suspense, useEffect, type ComponentType } from "react";
import { Navigate, Outlet, type RouteObject } from "react-router";
import { Busy } from "./Busy";
import { ChatBoundary, ReloadScreen } from "./ErrorScreens";
import { SignedIn, SignedOut } from "./guards";

type Loader = () => Promise<Record<string, unknown>>;
const loaders: Loader[] = [];

function screen<T extends Record<string, unknown>>(load: () => Promise<T>, name: keyof T & string) {
  loaders.push(load);
  return lazy(async () => ({ default: (await load())[name] as ComponentType }));
}

const signIn = () => import("./screens/SignIn");
const account = () => import("./screens/Account");
const misc = () => import("./screens/Misc");
const SignInScreen = screen(signIn, "SignIn");
const SignUpScreen = screen(signIn, "SignUp");
const SignUpEmail = screen(account, "SignUpEmail");
const VerifyEmail = screen(account, "VerifyEmail");
const ForgotPassword = screen(account, "ForgotPassword");
const ResetPassword = screen(account, "ResetPassword");
const PinReset = screen(account, "PinReset");
const OwnServer = screen(misc, "OwnServer");
const Status = screen(misc, "Status");
const NotFound = screen(misc, "NotFound");
const Settings = screen(() => import("./screens/Settings"), "Settings");
const Share = screen(() => import("./screens/Share"), "Share");
const ChatsScreen = screen(() => import("../chat/screens/Chats"), "ChatsScreen");
const ChatInfo = screen(() => import("../chat/screens/ChatInfo"), "ChatInfo");
const JoinInvite = screen(() => import("../chat/screens/JoinInvite"), "JoinInvite");
const SearchScreen = screen(() => import("../chat/screens/Search"), "SearchScreen");
const ContactsScreen = screen(() => import("../people/screens/Contacts"), "ContactsScreen");
const ContactScreen = screen(() => import("../people/screens/Contact"), "ContactScreen");
const ChatByNumber = screen(() => import("../people/screens/ChatByNumber"), "ChatByNumber");
const AccountScreen = screen(() => import("../settings/screens/Account"), "AccountScreen");
const CallHistory = screen(() => import("../calls/screens/CallHistory"), "CallHistory");
const CallScreen = screen(() => import("../calls/screens/CallScreen"), "CallScreen");
const SpacesScreen = screen(() => import("../spaces/screens/Spaces"), "SpacesScreen");
const joinSpace = () => import("../spaces/screens/JoinSpace");
const JoinSpace = screen(joinSpace, "JoinSpace");
const AcceptShare = screen(joinSpace, "AcceptShare");
const ManageSpace = screen(() => import("../spaces/screens/Manage"), "ManageSpace");
const SpaceMembers = screen(() => import("../spaces/screens/Members"), "SpaceMembers");
const LaterScreen = screen(() => import("../later/screens/LaterScreen"), "LaterScreen");

function preloadAll(): void {
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void) => void }).requestIdleCallback ?? ((cb: () => void) => setTimeout(cb, 1500));
  idle(() => {
    for (const load of loaders) void load().catch(() => undefined);
  });
}

function Root() {
  useEffect(preloadAll, []);
  return (
    <Suspense fallback={<Busy />}>
      <Outlet />
    </Suspense>
  );
}

export const routes: RouteObject[] = [
  {
    element: <Root />,
    errorElement: <ReloadScreen />,
    children: [
      { index: true, element: <Navigate replace to="/chats" /> },
      // The desktop host opens its start page by name.
      { path: "index.html", element: <Navigate replace to="/chats" /> },
      { path: "status", element: <Status /> },
      { path: "verify-email", element: <VerifyEmail /> },
      { path: "reset-password", element: <ResetPassword /> },
      { path: "phone/pin-reset", element: <PinReset /> },
      { path: "own-server", element: <OwnServer /> },
      {
        element: <SignedOut />,
        children: [
          { path: "sign-in", element: <SignInScreen /> },
          { path: "sign-up", element: <SignUpScreen /> },
          { path: "sign-up/email", element: <SignUpEmail /> },
          { path: "forgot-password", element: <ForgotPassword /> },
        ],
      },
      {
        element: <SignedIn />,
        children: [
          { path: "chats", element: <ChatsScreen /> },
          { path: "chats/:id", element: <ChatsScreen /> },
          {
            path: "chats/:id/info",
            element: (
              <ChatBoundary>
                <ChatInfo />
              </ChatBoundary>
            ),
          },
          { path: "m/:chatId/:messageId", Component: screen(() => import("../chat/screens/MessageLink"), "MessageLink") },
          { path: "calls", element: <CallHistory /> },
          { path: "calls/:id", element: <CallScreen /> },
          { path: "contacts", element: <ContactsScreen /> },
          { path: "contacts/:id", element: <ContactScreen /> },
          { path: "join/:code", element: <JoinInvite /> },
          { path: "chat/:digits", element: <ChatByNumber /> },
          { path: "you", element: <Settings /> },
          { path: "you/account", element: <AccountScreen /> },
          { path: "share", element: <Share /> },
          { path: "spaces", element: <SpacesScreen /> },
          { path: "spaces/join/:code", element: <JoinSpace /> },
          { path: "spaces/share/:code", element: <AcceptShare /> },
          { path: "spaces/:spaceId", element: <SpacesScreen /> },
          { path: "spaces/:spaceId/members", element: <SpaceMembers /> },
          { path: "spaces/:spaceId/manage", element: <ManageSpace /> },
          { path: "spaces/:spaceId/:chatId", element: <SpacesScreen /> },
          { path: "spaces/:spaceId/:chatId/info", element: <SpacesScreen /> },
          { path: "spaces/:spaceId/:chatId/thread/:rootId", element: <SpacesScreen /> },
          { path: "later", element: <LaterScreen /> },
          { path: "search", element: <SearchScreen /> },
        ],
      },
      { path: "*", element: <NotFound /> },
    ],
  },
];
